/*
 * Produces the index and alias of the connected interface. The shared look-up picks the interface,
 * taking any MAC override in the settings into account, and then its sysfs entry must still exist.
 * Each failure becomes a WindowsApiError whose text matches one of the header's three cases.
 */
#include "pal/src/windows_wrappers/connected_interface_row.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "pal/src/network_interface/network_interface.hpp"

namespace pal::windows_wrappers {

std::expected<InterfaceRow, WindowsApiError> get_connected_interface_row(const Platform& platform) {
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  if (!interface) return std::unexpected(WindowsApiError{interface.error().message()});
  if (!*interface) return std::unexpected(WindowsApiError{"No connected network interface found"});
  // The row exists while the system still knows the interface by its name.
  std::error_code ec;
  // The error_code overload never throws, so an error during the check counts as absent.
  if (!std::filesystem::exists(platform.settings.sysfs_root + "/class/net/" + (*interface)->name, ec)) {
    constexpr unsigned kErrorNotFound = 1168;
    return std::unexpected(WindowsApiError{fmt::format("Error while retrieving interface with index {}: {}", (*interface)->index, kErrorNotFound)});
  }
  return InterfaceRow{(*interface)->index, (*interface)->friendly_name};
}

}  // namespace pal::windows_wrappers
