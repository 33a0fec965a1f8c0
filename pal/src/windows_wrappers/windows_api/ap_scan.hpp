// The connected interface's BSS list and the scan request, through the WLAN client's facility.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"

namespace pal::ap_scan {

// One BSS entry with its information-element bytes, owned.
struct WlanBssElement {
  windows_wrappers::WlanBssEntry entry;
  std::vector<std::uint8_t> information_elements;
};

// The BSS list of the connected interface; with a filter, the filter SSID's secured BSSs first,
// then its open ones. Never fails: no interface or a failed call gives fewer (or no) elements.
std::vector<WlanBssElement> get_bss_list(const std::optional<windows_wrappers::Dot11Ssid>& filter);

// Asks the facility to scan on the connected interface, directed at `filter` when given. Only
// starts the scan: its end comes as a notification. Failures are logged, never returned.
void scan_connected_interface(const std::optional<windows_wrappers::Dot11Ssid>& filter);

}  // namespace pal::ap_scan
