// The platform layer's own failures beside the runtime's TarnwickError: a failed platform call
// (one text) and a failed conversion of Wi-Fi data or system-framework call.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "runtime/src/models/tarnwick_error.hpp"

namespace pal {

// A failure inside one of the platform wrappers (interface look-ups, adapter lists, WLAN queries).
struct WindowsApiError {
  std::string text;
  // "Windows API Error -> <text>"
  std::string display() const;
  // The general error it becomes: OsCommandProgramError carrying the display text.
  tarnwick::TarnwickError to_tarnwick_error() const;
};

class PalError {
 public:
  enum class Kind { UnsupportedWifiChannel, UnsupportedWifiFrequency, SsidParsingError, SystemFrameworkError };

  static PalError unsupported_wifi_channel(std::uint32_t channel) { return PalError(Kind::UnsupportedWifiChannel, channel, {}); }
  static PalError unsupported_wifi_frequency(std::uint32_t frequency) { return PalError(Kind::UnsupportedWifiFrequency, frequency, {}); }
  static PalError ssid_parsing_error(std::string text) { return PalError(Kind::SsidParsingError, 0, std::move(text)); }
  static PalError system_framework_error(std::string text) { return PalError(Kind::SystemFrameworkError, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string display() const;
  // The variant name with its payload: `UnsupportedWifiChannel(196)`, `SsidParsingError("..")`.
  std::string debug() const;

 private:
  PalError(Kind kind, std::uint32_t number, std::string text) : kind_(kind), number_(number), text_(std::move(text)) {}
  Kind kind_;
  std::uint32_t number_;
  std::string text_;
};

}  // namespace pal
