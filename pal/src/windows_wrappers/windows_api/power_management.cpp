/*
 * Turns raw power-broadcast event types into PowerEvent values and publishes them on the
 * WindowsApiClient's power_events channel. power_event_callback never fails the caller: a missing
 * client, no receivers, or a closed channel are only logged, and it returns 0.
 */
#include "pal/src/windows_wrappers/windows_api/power_management.hpp"

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::power {
namespace {

constexpr std::string_view kPowerTarget = "pal::windows_wrappers::windows_api::frameworks::power_management";

}  // namespace

// Types that are not listed become Unknown, with the raw value kept.
PowerEvent PowerEvent::from_event_type(std::uint32_t event_type) {
  switch (event_type) {
    case windows_wrappers::kPbtApmSuspend: return {Kind::Suspend, event_type};
    case windows_wrappers::kPbtApmResumeAutomatic: return {Kind::ResumeAutomatic, event_type};
    default: return {Kind::Unknown, event_type};
  }
}

std::string debug_text(const PowerEvent& event) {
  switch (event.kind) {
    case PowerEvent::Kind::Suspend: return "Suspend";
    case PowerEvent::Kind::ResumeAutomatic: return "ResumeAutomatic";
    case PowerEvent::Kind::Unknown: break;
  }
  // Unknown events show their raw type, for example raw 7 gives "Unknown(7)".
  return "Unknown(" + std::to_string(event.raw) + ")";
}

std::uint32_t power_event_callback(std::uint32_t event_type) {
  const PowerEvent event = PowerEvent::from_event_type(event_type);
  const WindowsApiClient* client = WindowsApiClient::try_get();
  if (client == nullptr) {
    tarnwick::log::warn(kPowerTarget, "Attempt to access Windows API client before it was set");
  } else if (client->power_events().receiver_count() == 0) {
    tarnwick::log::warn(kPowerTarget, "Dropping windows power event due to no receivers");
  } else if (auto sent = client->power_events().send(event); !sent) {
    tarnwick::log::warn(kPowerTarget, "Error while sending power notification", {{"error", "channel closed"}});
  }
  return 0;
}

}  // namespace pal::power
