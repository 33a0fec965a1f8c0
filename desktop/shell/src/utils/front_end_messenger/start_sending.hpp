// The release of the front-end messenger: messages for the front end are held until it announces
// itself ("app-live"); `start_sending` lets them go.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace tarnwick_desktop::front_end_messenger {

// Tells the messenger that the front end is live. Fails with "FRONTEND Message hasn't started yet."
// while no messenger has been started; a repeated call is harmless.
std::expected<void, std::string> start_sending();

// Called by the messenger when it starts: `release` is what start_sending signals from then on.
void set_release(std::function<void()> release);

}  // namespace tarnwick_desktop::front_end_messenger
