// The records the WLAN facility hands over, in the byte layouts its callers parse: the connection
// attributes of an interface query, BSS lists with the raw information elements of each entry,
// available-network lists and the data of the media-specific notifications. All little-endian,
// with the alignment the records have on a 64-bit machine.
//
// Back ends build these bytes with the `encode_*` functions; the callers read them back with the
// `from_bytes`/`read_*` functions, which refuse data shorter than the record instead of reading
// past it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "pal/src/device_information/mac_address.hpp"
#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"

namespace pal::windows_wrappers {

// A profile name: 256 UTF-16 units, NUL-terminated when shorter.
using ProfileName = std::array<char16_t, 256>;
ProfileName profile_name_from(std::u16string_view text);
Dot11Ssid dot11_ssid_from(std::string_view bytes);  // at most 32 bytes are kept

// DOT11_BSS_TYPE
inline constexpr std::uint32_t kDot11BssTypeInfrastructure = 1;
inline constexpr std::uint32_t kDot11BssTypeIndependent = 2;
inline constexpr std::uint32_t kDot11BssTypeAny = 3;

// The connection attributes of an interface (604 bytes).
struct WlanConnectionAttributes {
  static constexpr std::size_t kSize = 604;

  std::uint32_t interface_state = 0;  // 1 connected
  std::uint32_t connection_mode = 0;
  ProfileName profile_name{};
  // association attributes
  Dot11Ssid dot11_ssid;
  std::uint32_t dot11_bss_type = kDot11BssTypeInfrastructure;
  MacAddress dot11_bssid;
  std::uint32_t dot11_phy_type = 0;
  std::uint32_t dot11_phy_index = 0;
  std::uint32_t wlan_signal_quality = 0;  // 0 to 100
  std::uint32_t rx_rate = 0;              // kbps
  std::uint32_t tx_rate = 0;              // kbps
  // security attributes
  bool security_enabled = false;
  bool onex_enabled = false;
  std::uint32_t dot11_auth_algorithm = 0;
  std::uint32_t dot11_cipher_algorithm = 0;

  static std::expected<WlanConnectionAttributes, std::string> from_bytes(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> to_bytes() const;
};

// One entry of a BSS list (360 bytes); its information elements lie `ie_offset` bytes after the
// start of the entry, `ie_size` bytes long.
struct WlanBssEntry {
  static constexpr std::size_t kSize = 360;

  Dot11Ssid dot11_ssid;
  std::uint32_t phy_id = 0;
  MacAddress dot11_bssid;
  std::uint32_t dot11_bss_type = kDot11BssTypeInfrastructure;
  std::uint32_t dot11_bss_phy_type = 0;
  std::int32_t rssi = 0;  // dBm
  std::uint32_t link_quality = 0;
  bool in_reg_domain = true;
  std::uint16_t beacon_period = 100;
  std::uint64_t timestamp = 0;
  std::uint64_t host_timestamp = 0;
  std::uint16_t capability_information = 0;
  std::uint32_t ch_center_frequency = 0;  // kHz
  std::vector<std::uint16_t> rate_set;    // at most 126 rates, in units of 500 kbps
  std::uint32_t ie_offset = 0;
  std::uint32_t ie_size = 0;

  bool operator==(const WlanBssEntry&) const = default;
};

// A BSS list: total size (4), number of items (4), then the entries; each entry's information
// elements follow the entries. `ie_offset`/`ie_size` are filled in from the elements given.
struct BssListItem {
  WlanBssEntry entry;
  std::vector<std::uint8_t> information_elements;
};
std::vector<std::uint8_t> encode_bss_list(const std::vector<BssListItem>& items);
// The list's items in order, each with the element bytes its range names when the range lies
// within the list's total size (no bytes otherwise). A list shorter than its header or its
// entries: the entries that fit.
struct DecodedBssEntry {
  WlanBssEntry entry;
  std::vector<std::uint8_t> information_elements;
};
std::vector<DecodedBssEntry> decode_bss_list(std::span<const std::uint8_t> list);

// WLAN_AVAILABLE_NETWORK_INCLUDE_ALL_ADHOC_PROFILES | ..._ALL_MANUAL_HIDDEN_PROFILES
inline constexpr std::uint32_t kAvailableNetworkIncludeAllProfiles = 3;

// One entry of an available-network list (628 bytes).
struct WlanAvailableNetwork {
  static constexpr std::size_t kSize = 628;

  ProfileName profile_name{};
  Dot11Ssid dot11_ssid;
  std::uint32_t dot11_bss_type = kDot11BssTypeInfrastructure;
  std::uint32_t number_of_bssids = 0;
  bool network_connectable = true;
  std::uint32_t not_connectable_reason = 0;
  std::vector<std::uint32_t> phy_types;  // at most 8 are kept
  bool more_phy_types = false;
  std::uint32_t wlan_signal_quality = 0;
  bool security_enabled = false;
  std::uint32_t dot11_default_auth_algorithm = 0;
  std::uint32_t dot11_default_cipher_algorithm = 0;
  std::uint32_t flags = 0;

  bool operator==(const WlanAvailableNetwork&) const = default;
};
// Number of items (4), current index (4), then the entries.
std::vector<std::uint8_t> encode_available_network_list(const std::vector<WlanAvailableNetwork>& networks);
// The entries that the list's bytes hold whole, at most its number of items.
std::vector<WlanAvailableNetwork> decode_available_network_list(std::span<const std::uint8_t> list);

// The data of the media-specific (MSM) notifications (580 bytes).
struct WlanMsmNotificationData {
  static constexpr std::size_t kSize = 580;

  std::uint32_t connection_mode = 0;
  ProfileName profile_name{};
  Dot11Ssid dot11_ssid;
  std::uint32_t dot11_bss_type = kDot11BssTypeInfrastructure;
  MacAddress dot11_mac_addr;
  bool security_enabled = false;
  bool first_peer = false;
  bool last_peer = false;
  std::uint32_t wlan_reason_code = 0;

  static std::expected<WlanMsmNotificationData, std::string> from_bytes(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> to_bytes() const;
};

// The data of the connection notifications, laid out as WlanConnectionNotificationData reads it
// (with an empty profile XML).
std::vector<std::uint8_t> encode_connection_notification(const WlanConnectionNotificationData& data);

}  // namespace pal::windows_wrappers
