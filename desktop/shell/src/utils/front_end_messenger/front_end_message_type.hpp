// The kinds of message the desktop sends to the web front end; each kind's text is also the name of
// the event that carries it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick_desktop {

enum class FrontEndMessageType : std::uint8_t {
  RuntimeError = 0,
  RuntimeErrorResolved = 1,
  Warning = 2,
  WarningResolved = 3,
  Configured = 4,
  DeviceInformation = 5,  // named for the front end, but nothing in the desktop sends it
  DeviceStatistics = 6,   // likewise
};

// "runtime_error", "runtime_error_resolved", "warning", "warning_resolved", "configured",
// "device_information", "device_statistics".
std::string_view to_string(FrontEndMessageType type);

}  // namespace tarnwick_desktop
