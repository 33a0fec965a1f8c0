// Generic-netlink messages of nl80211 and how their contents map onto the WLAN facility's records:
// station info to the connection attributes, scan results (with their raw information elements)
// to BSS entries and available networks, and the kernel's scan, connect, roam and disconnect
// events to the notifications the callers read. Pure functions over bytes, so they are tested on
// recorded replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pal/src/device_information/mac_address.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"

namespace pal::windows_wrappers::nl80211 {

// Attributes of one level by type (the nested and byte-order flags masked off); a later duplicate
// replaces an earlier one. A malformed attribute ends the list.
using AttributeMap = std::map<std::uint16_t, std::span<const std::uint8_t>>;
AttributeMap parse_attributes(std::span<const std::uint8_t> bytes);

struct GenlMessage {
  std::uint16_t type = 0;  // the family id, or NLMSG_ERROR / NLMSG_DONE
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint8_t cmd = 0;
  std::span<const std::uint8_t> attributes;
  std::int32_t error = 0;  // NLMSG_ERROR: the negative errno, 0 for an acknowledgement
  bool done = false;       // NLMSG_DONE
};
// The messages of one datagram; a truncated message ends the list.
std::vector<GenlMessage> split_messages(std::span<const std::uint8_t> datagram);

// A generic-netlink request: header, command and attributes.
class Request {
 public:
  Request(std::uint16_t family, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd);
  Request& u32(std::uint16_t type, std::uint32_t value);
  Request& text(std::uint16_t type, std::string_view value);  // NUL-terminated
  Request& bytes(std::uint16_t type, std::span<const std::uint8_t> value);
  const std::vector<std::uint8_t>& finish();

 private:
  std::vector<std::uint8_t> out_;
};

// The controller's answer about a family: its id and multicast groups by name.
struct FamilyInfo {
  std::uint16_t id = 0;
  std::map<std::string, std::uint32_t> groups;
};
std::optional<FamilyInfo> parse_family(const GenlMessage& message);

struct ScanBss {
  std::uint32_t ifindex = 0;
  MacAddress bssid;
  std::uint32_t frequency_mhz = 0;
  std::optional<std::int32_t> signal_mbm;  // 100 * dBm
  std::uint16_t capability = 0;
  std::uint16_t beacon_interval = 0;
  std::uint64_t tsf = 0;
  std::vector<std::uint8_t> information_elements;
  bool associated = false;
};
std::optional<ScanBss> parse_scan_result(const GenlMessage& message);

struct StationInfo {
  MacAddress mac;
  std::optional<std::int8_t> signal_dbm;
  std::optional<std::uint32_t> tx_bitrate_kbps;
  std::optional<std::uint32_t> rx_bitrate_kbps;
  std::uint32_t tx_phy_type = 0;  // from the rate's kind (HT, VHT, HE, EHT); 0 when it does not say
};
std::optional<StationInfo> parse_station(const GenlMessage& message);

// The SSID element's bytes, if the elements hold one.
std::optional<std::string> ssid_from_ies(std::span<const std::uint8_t> ies);
// The DOT11 authentication algorithm the RSN/WPA elements and the privacy bit announce.
std::uint32_t auth_algorithm_from_ies(std::span<const std::uint8_t> ies, std::uint16_t capability);
// The DOT11 PHY type the elements and the band announce.
std::uint32_t phy_type_from_ies(std::span<const std::uint8_t> ies, std::uint32_t frequency_mhz);
// Signal quality 0 to 100, linear from -100 dBm to -50 dBm.
std::uint32_t signal_quality_from_dbm(std::int32_t dbm);

WlanBssEntry bss_entry_from(const ScanBss& bss);
// The connection of an interface associated with `bss`, as its station info tells.
WlanConnectionAttributes connection_from(const ScanBss& bss, const std::optional<StationInfo>& station);
// One network per SSID (first seen first), hidden ones included as empty SSIDs.
std::vector<WlanAvailableNetwork> networks_from(const std::vector<ScanBss>& results);

// Reason codes of ours: IEEE 802.11 reason codes as they come, status codes above kStatusBase,
// scan failures above kScanFailureBase.
inline constexpr std::uint32_t kStatusBase = 0x10000;
inline constexpr std::uint32_t kScanFailureBase = 0x20000;
inline constexpr std::uint32_t kScanAborted = kScanFailureBase + 1;
inline constexpr std::uint32_t kScanServiceUnreachable = kScanFailureBase + 2;
inline constexpr std::uint32_t kScanRefused = kScanFailureBase + 3;
// The text of one of those codes; empty for a code without one.
std::u16string reason_text(std::uint32_t reason_code);

// The notifications an nl80211 event stands for (none for others). Linux announces a connection
// and a roam only when they end: their start and authentication are reported at that moment.
std::vector<WlanNotificationData> notifications_for_event(const GenlMessage& event, const std::string& interface_name);
// The ScanFail notification of a scan that could not be requested.
WlanNotificationData scan_failure(const WlanInterfaceId& interface_id, std::uint32_t reason_code);

}  // namespace pal::windows_wrappers::nl80211
