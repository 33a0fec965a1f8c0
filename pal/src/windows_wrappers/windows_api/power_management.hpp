// Suspend and resume events, as the power facility reports them, published on the WLAN client's
// `power_events` broadcast.
#pragma once

#include <cstdint>
#include <string>

namespace pal::power {

struct PowerEvent {
  enum class Kind { Suspend, ResumeAutomatic, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t raw = 0;  // the event type, for Unknown

  static PowerEvent from_event_type(std::uint32_t event_type);
  bool operator==(const PowerEvent&) const = default;
};
// Suspend, ResumeAutomatic, Unknown(7)
std::string debug_text(const PowerEvent& event);

// The callback the WLAN client registers with the power facility; returns 0. Never waits.
std::uint32_t power_event_callback(std::uint32_t event_type);

}  // namespace pal::power
