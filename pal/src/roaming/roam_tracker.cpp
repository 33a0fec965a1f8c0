/*
 * Turns WLAN notifications into roam events and starts the tasks that carry them to the roam
 * store. roam_input reduces each notification to the fields the state machine reads.
 * track_roam_events steps the state with each input and broadcasts an event whenever a state is
 * terminal. subscribe_notifications connects the WLAN client's notifications to that tracker over
 * a bounded broadcast channel. start_roam_tracking publishes the store before it subscribes, so a
 * call that finds the store already published succeeds without starting a second tracker.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "pal/src/roaming/roam_tracking.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::roaming {
namespace {

constexpr std::string_view roam_tracker_log_target = "pal::roaming::windows::roaming_windows";

using Msm = wlan::MsmNotification::Kind;
using Acm = wlan::AcmNotification::Kind;

// Handed to the tracker as its ReasonText; gives nothing when the system has no text for the code.
std::optional<std::string> system_reason_text(std::uint32_t code) {
  auto text = windows_utils::wlan_reason_code_to_string(code);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Only four MSM kinds and two ACM kinds become inputs, and the tracker skips every other
// notification. The success flag is read only from a completed ACM connection, so it is false for
// every other input.
std::optional<RoamInput> roam_input(const wlan::WlanNotification& notification) {
  if (const auto* msm = notification.msm()) {
    switch (msm->kind) {
      case Msm::Authenticating: return RoamInput{RoamInput::Kind::MsmAuthenticating, std::nullopt, false};
      case Msm::RoamingStart: return RoamInput{RoamInput::Kind::MsmRoamingStart, std::nullopt, false};
      case Msm::RoamingEnd: return RoamInput{RoamInput::Kind::MsmRoamingEnd, std::nullopt, false};
      case Msm::Disconnected: {
        std::optional<std::uint32_t> code;
        // The disconnect keeps its reason code only when both the data and its field are present;
        // otherwise the input carries no code.
        if (msm->data && msm->data->field) code = msm->data->field->wlan_reason_code;
        return RoamInput{RoamInput::Kind::MsmDisconnected, code, false};
      }
      default: return std::nullopt;
    }
  }
  if (const auto* acm = notification.acm()) {
    if (acm->kind == Acm::ConnectionStart) return RoamInput{RoamInput::Kind::AcmConnectionStart, std::nullopt, false};
    // A ConnectionComplete with no data is dropped rather than passed on without a code, and falls
    // through to nothing.
    if (acm->kind == Acm::ConnectionComplete && acm->data) {
      return RoamInput{RoamInput::Kind::AcmConnectionComplete, acm->data->field.wlan_reason_code, acm->data->operation_success};
    }
  }
  return std::nullopt;
}

asio::awaitable<void> track_roam_events(NotificationReceiver notifications,
                                        windows_wrappers::BroadcastSender<tarnwick::RoamEvent> events,
                                        ReasonText reason_text) {
  namespace log = tarnwick::log;
  // Restarted from init after every terminal state, so each roam or reconnection is tracked from a
  // clean start.
  RoamKind state = RoamKind::init();
  for (;;) {
    auto notification = co_await notifications.recv();
    if (!notification) {
      // The WLAN client keeps its sender for the life of the process: closed means it is gone,
      // empty that this task was cancelled.
      if (notification.error().kind != windows_wrappers::RecvError::Kind::Lagged) co_return;
      log::error(roam_tracker_log_target, "Failed to receive roaming event from inlet", {{"error", notification.error().text()}});
      continue;
    }
    const auto input = roam_input(*notification);
    if (!input) continue;
    // Nothing means this input does not move the machine, and the current state is kept.
    auto next = step_roam_state(state, *input, reason_text);
    if (!next) continue;
    if (!next->terminal()) {
      log::info(roam_tracker_log_target, "Roaming state transition " + text(state) + " -> " + text(*next));
      state = std::move(*next);
      continue;
    }
    log::info(roam_tracker_log_target, "Roaming state " + text(*next) + " is terminal");
    // A terminal state that roam_event_from turns into no event sends nothing. A send that fails
    // is logged, and tracking continues.
    if (auto event = roam_event_from(*next); event && !events.send(std::move(*event))) {
      log::error(roam_tracker_log_target, "Failed to send to roaming event channel", {{"error", "channel closed"}});
    }
    state = RoamKind::init();
  }
}

// The receiver is subscribed before the sender is moved into the tracker, so no event the tracker
// sends can come before the subscription.
std::expected<RoamEventReceiver, RoamTrackingStartError> subscribe_notifications(asio::any_io_executor executor) {
  const WindowsApiClient* client = WindowsApiClient::try_get();
  if (client == nullptr) return std::unexpected(RoamTrackingStartError{"the WLAN client is not initialised"});
  auto notifications = client->subscribe_wlan_notifications();
  windows_wrappers::BroadcastSender<tarnwick::RoamEvent> events(kRoamEventChannelCapacity);
  auto receiver = events.subscribe();
  // Detached: the task runs on its own and ends only when its receiver reports an error other than
  // a lag.
  asio::co_spawn(executor, track_roam_events(std::move(notifications), std::move(events), &system_reason_text), asio::detached);
  return receiver;
}

std::expected<void, RoamTrackingStartError> start_roam_tracking(asio::any_io_executor executor) {
  // False means the store was already published by an earlier or racing start; this call then
  // succeeds and starts nothing.
  if (!publish_roam_store()) return {};
  auto events = subscribe_notifications(executor);
  // The store is already published at this point, so after this failure it stays empty, and later
  // calls return at the check above.
  if (!events) return std::unexpected(std::move(events.error()));
  asio::co_spawn(executor, collect_network_events(std::move(*events), roam_store()), asio::detached);
  return {};
}

}  // namespace pal::roaming
