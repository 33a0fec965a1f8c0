// Opens the system's location-permission settings for the user, through the opener program the
// settings name (an absolute path and one argument).
#pragma once

#include <expected>
#include <string>

#include "pal/src/settings/platform_settings.hpp"

namespace pal::location {

// Fails with the system's error text when the opener cannot be started or awaited, and when it
// exits with a code other than 0.
std::expected<void, std::string> open_location_settings(const PlatformSettings& settings);

}  // namespace pal::location
