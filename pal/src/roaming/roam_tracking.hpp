// Roam tracking: the tracker task that turns WLAN notifications into roam events, and the
// collector task that moves them into the process-wide store. Started once, by the first
// GetRoamEvents; both tasks run for the rest of the process on the executor they were given.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "pal/src/roaming/roam_event_store.hpp"
#include "pal/src/roaming/roam_state.hpp"
#include "pal/src/windows_wrappers/windows_api/broadcast.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_notifications.hpp"

namespace pal::roaming {

// The capacity of the roam-event channel between the tracker and the collector.
inline constexpr std::size_t kRoamEventChannelCapacity = 16;

using RoamEventReceiver = windows_wrappers::BroadcastReceiver<tarnwick::RoamEvent>;
using NotificationReceiver = windows_wrappers::BroadcastReceiver<wlan::WlanNotification>;

// Publishes the store (once per process), starts the tracker and the collector on `executor`.
// A second start, or one that lost a race, does nothing and succeeds. Fails when the WLAN client
// was never initialised; the store then stays published and empty.
std::expected<void, RoamTrackingStartError> start_roam_tracking(asio::any_io_executor executor);

// Subscribes to the WLAN client's notifications and starts the tracker; the receiving end of its
// roam events.
std::expected<RoamEventReceiver, RoamTrackingStartError> subscribe_notifications(asio::any_io_executor executor);

// What the state machine reads of a notification; nothing for the notifications it ignores.
std::optional<RoamInput> roam_input(const wlan::WlanNotification& notification);

// The tracker: steps the state machine with every notification and sends an event for every
// roam or reconnection that ends. Runs until the notification channel closes.
asio::awaitable<void> track_roam_events(NotificationReceiver notifications,
                                        windows_wrappers::BroadcastSender<tarnwick::RoamEvent> events,
                                        ReasonText reason_text);

// Moves each roam event into `store`, until the channel closes.
asio::awaitable<void> collect_network_events(RoamEventReceiver events, std::shared_ptr<RoamEventStore> store);

}  // namespace pal::roaming
