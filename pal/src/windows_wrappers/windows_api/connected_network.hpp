// Questions about the connected interface's WLAN connection: the current connection and the
// channel number. Each call selects the connected interface anew and asks the WLAN client's
// facility synchronously; the client must be initialised first.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pal/src/device_information/mac_address.hpp"
#include "pal/src/models/wlan_phy_mode.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/wifi_context/wifi_context.hpp"
#include "pal/src/windows_wrappers/connected_interface_row.hpp"
#include "pal/src/windows_wrappers/platform_errors.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"

namespace pal::connected_network {

struct WlanConnection {
  std::string ssid;
  std::string security;  // display name of the security type
  BitRate tx_rate;       // in Kbps
  std::uint32_t signal_quality = 0;
  MacAddress bssid;
  WlanPhyMode phy_mode = WlanPhyMode::None;

  bool operator==(const WlanConnection&) const = default;
};

// The interface row of the connected interface on the process's platform.
std::expected<windows_wrappers::InterfaceRow, WindowsApiError> get_connected_interface_row();
// The WLAN facility's name for a row's interface.
windows_wrappers::WlanInterfaceId interface_id(const windows_wrappers::InterfaceRow& row);

std::expected<WlanConnection, WindowsApiError> get_current_connection();
std::expected<WlanConnection, WindowsApiError> connection_from_attributes(
    const windows_wrappers::WlanConnectionAttributes& attributes);
std::expected<std::uint32_t, WindowsApiError> get_channel_number();

}  // namespace pal::connected_network
