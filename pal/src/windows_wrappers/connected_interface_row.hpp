// The interface row of the connected interface: its index and alias, checked against the system.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pal/src/platform/platform.hpp"
#include "pal/src/windows_wrappers/platform_errors.hpp"

namespace pal::windows_wrappers {

struct InterfaceRow {
  std::uint32_t interface_index = 0;
  std::string alias;
};

// Fails with the look-up's error text, "No connected network interface found", or
// "Error while retrieving interface with index <i>: <code>".
std::expected<InterfaceRow, WindowsApiError> get_connected_interface_row(const Platform& platform);

}  // namespace pal::windows_wrappers
