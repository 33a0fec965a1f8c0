/*
 * Renders the platform errors as user-facing text and debug text. WindowsApiError is wrapped as an
 * OS-command program error. PalError formats its number for the two Wi-Fi kinds and its text for
 * the other two.
 */
#include "pal/src/windows_wrappers/platform_errors.hpp"

#include <fmt/format.h>

#include "runtime/src/utils/debug_text.hpp"

namespace pal {

std::string WindowsApiError::display() const { return "Windows API Error -> " + text; }

tarnwick::TarnwickError WindowsApiError::to_tarnwick_error() const {
  return tarnwick::TarnwickError::os_command_program_error(display());
}

std::string PalError::display() const {
  switch (kind_) {
    case Kind::UnsupportedWifiChannel: return fmt::format("Wifi channel {} not in supported network bands", number_);
    case Kind::UnsupportedWifiFrequency: return fmt::format("Wifi frequency {} not in supported network bands", number_);
    case Kind::SsidParsingError: return "Failed to parse ssid from bytes - " + text_;
    case Kind::SystemFrameworkError: return "Error during a system framework call: " + text_;
  }
  // Reached only for a Kind value outside the enumerators, and gives an empty text.
  return {};
}

std::string PalError::debug() const {
  switch (kind_) {
    case Kind::UnsupportedWifiChannel: return fmt::format("UnsupportedWifiChannel({})", number_);
    case Kind::UnsupportedWifiFrequency: return fmt::format("UnsupportedWifiFrequency({})", number_);
    // debug::str quotes the text, where display() inserts it raw.
    case Kind::SsidParsingError: return "SsidParsingError(" + tarnwick::debug::str(text_) + ")";
    case Kind::SystemFrameworkError: return "SystemFrameworkError(" + tarnwick::debug::str(text_) + ")";
  }
  return {};
}

}  // namespace pal
