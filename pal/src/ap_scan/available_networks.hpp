// The access points the connected wireless interface can hear: the system's available networks
// joined with its BSS list, one record per BSS, and their gRPC form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pal/src/models/wlan_band.hpp"
#include "pal/src/windows_wrappers/platform_errors.hpp"
#include "pal/src/windows_wrappers/windows_api/ap_scan.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"
#include "rpc/src/messages.hpp"

namespace pal::ap_scan {

struct WlanNetwork {
  std::string ssid;
  std::string bssid;
  std::string security;
  std::vector<std::uint8_t> information_elements;
  std::int32_t rssi = 0;
  std::uint32_t channel = 0;
  std::uint32_t frequency = 0;  // MHz
  WlanBand band = WlanBand::Two;

  bool operator==(const WlanNetwork&) const = default;
};

using ScanEntity = std::expected<WlanNetwork, PalError>;

// One record from a BSS and the available network it belongs to; a centre frequency in no band
// fails.
ScanEntity wlan_network_from_bss_element(const WlanBssElement& element, const windows_wrappers::WlanAvailableNetwork& network);

// The networks worth listing (an SSID that is UTF-8 and not empty, each SSID once, the first
// wins), each followed by every BSS of exactly its SSID, in the order of the two lists.
std::vector<ScanEntity> join_networks_with_bss_list(const std::vector<windows_wrappers::WlanAvailableNetwork>& networks,
                                                    const std::vector<WlanBssElement>& bss_list);

// What the system's scan results hold for the connected wireless interface (the BSS list with
// the same filter as the scan). No interface or a failed call gives fewer records, never an error.
std::vector<ScanEntity> get_available_networks(const std::optional<windows_wrappers::Dot11Ssid>& filter);

// The records that converted; each failure is logged at ERROR and left out.
std::vector<WlanNetwork> collect_scan_entities(std::vector<ScanEntity> entities);

tarnwick::Network network_to_rpc(WlanNetwork network);

}  // namespace pal::ap_scan
