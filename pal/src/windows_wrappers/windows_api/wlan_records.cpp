/*
 * Converts the WLAN record structs to and from their little-endian byte layouts, each field at a
 * fixed offset. Encoders first size a zero-filled vector for the whole record or list, then write
 * fields through `RecordWriter`, so gaps and padding stay zero. Decoders check the span length
 * before any read, or slice each list entry to its record size, and only then read through
 * `RecordReader`. A struct, its `to_bytes` and its `from_bytes` use the same offsets, so a record
 * written by one reads back field for field in the other.
 */
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pal::windows_wrappers {
namespace {

// Little-endian reads and writes at fixed offsets of a record.
struct RecordWriter {
  // Must already be large enough: writes index the vector directly and never grow it.
  std::vector<std::uint8_t>& out;
  // Offset of the record inside `out`, so the field offsets below stay relative to the record, as
  // in list entries.
  std::size_t base;
  void u8(std::size_t at, std::uint8_t v) { out[base + at] = v; }
  void u16(std::size_t at, std::uint16_t v) {
    // Low byte first: 0x1234 is written as 0x34 then 0x12.
    for (int i = 0; i < 2; ++i) out[base + at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[base + at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[base + at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void profile(std::size_t at, const ProfileName& name) {
    // Writes all 256 units, trailing NULs included, so a profile always fills 512 bytes.
    for (std::size_t i = 0; i < name.size(); ++i) u16(at + 2 * i, name[i]);
  }
  void ssid(std::size_t at, const Dot11Ssid& s) {
    u32(at, s.length);
    // The 4-byte length comes first, then the whole byte array whatever the length, so an SSID
    // takes 36 bytes (0 to 35 in a BSS entry).
    std::copy(s.bytes.begin(), s.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(base + at + 4));
  }
  void mac(std::size_t at, const MacAddress& m) {
    std::copy(m.bytes.begin(), m.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(base + at));
  }
};

// Reads are unchecked, so the caller must first make sure `in` holds the whole record.
struct RecordReader {
  std::span<const std::uint8_t> in;
  std::uint8_t u8(std::size_t at) const { return in[at]; }
  // Each byte is widened before the shift, so the high byte lands in bits 8 to 15.
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8)); }
  std::uint32_t u32(std::size_t at) const {
    return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8) | (std::uint32_t{in[at + 2]} << 16) |
           (std::uint32_t{in[at + 3]} << 24);
  }
  // Low 32-bit word first, matching the writer.
  std::uint64_t u64(std::size_t at) const { return std::uint64_t{u32(at)} | (std::uint64_t{u32(at + 4)} << 32); }
  ProfileName profile(std::size_t at) const {
    ProfileName name{};
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(u16(at + 2 * i));
    return name;
  }
  Dot11Ssid ssid(std::size_t at) const {
    Dot11Ssid s;
    s.length = u32(at);
    // The length is taken as stored; all array bytes are copied regardless of it.
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at + 4), kDot11SsidMaxLength, s.bytes.begin());
    return s;
  }
  MacAddress mac(std::size_t at) const {
    MacAddress m;
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), 6, m.bytes.begin());
    return m;
  }
};

// For example, ("Connection attributes", 600, 604) gives "Connection attributes of 600 bytes is
// shorter than its record of 604 bytes".
std::string short_record(std::string_view what, std::size_t size, std::size_t needed) {
  return fmt::format("{} of {} bytes is shorter than its record of {} bytes", what, size, needed);
}

// Both list headers are two 32-bit words: BSS lists hold total size and count, available-network
// lists hold count and current index.
constexpr std::size_t kBssListHeader = 8;
constexpr std::size_t kAvailableListHeader = 8;
// 126 rates of 2 bytes from offset 100 end at byte 352, exactly where `ie_offset` starts.
constexpr std::size_t kMaxRates = 126;
// 8 phy types of 4 bytes from offset 568 end at byte 600, where `more_phy_types` starts.
constexpr std::size_t kMaxPhyTypes = 8;

// Bytes 65, 68 to 71 and 90 to 91 are never written and stay zero as alignment padding.
void write_bss_entry(RecordWriter w, const WlanBssEntry& e) {
  w.ssid(0, e.dot11_ssid);
  w.u32(36, e.phy_id);
  w.mac(40, e.dot11_bssid);
  w.u32(48, e.dot11_bss_type);
  w.u32(52, e.dot11_bss_phy_type);
  w.u32(56, static_cast<std::uint32_t>(e.rssi));
  w.u32(60, e.link_quality);
  w.u8(64, e.in_reg_domain ? 1 : 0);
  w.u16(66, e.beacon_period);
  w.u64(72, e.timestamp);
  w.u64(80, e.host_timestamp);
  w.u16(88, e.capability_information);
  w.u32(92, e.ch_center_frequency);
  const std::size_t rates = std::min(e.rate_set.size(), kMaxRates);
  // The rate-set length is stored in bytes: 3 rates give 6.
  w.u32(96, static_cast<std::uint32_t>(rates * 2));
  for (std::size_t i = 0; i < rates; ++i) w.u16(100 + 2 * i, e.rate_set[i]);
  w.u32(352, e.ie_offset);
  w.u32(356, e.ie_size);
}

// Expects a span of exactly one entry, as `decode_bss_list` slices it.
WlanBssEntry read_bss_entry(RecordReader r) {
  WlanBssEntry e;
  e.dot11_ssid = r.ssid(0);
  e.phy_id = r.u32(36);
  e.dot11_bssid = r.mac(40);
  e.dot11_bss_type = r.u32(48);
  e.dot11_bss_phy_type = r.u32(52);
  // Reinterprets the stored bits as signed: 0xFFFFFFC4 reads as -60 dBm.
  e.rssi = static_cast<std::int32_t>(r.u32(56));
  e.link_quality = r.u32(60);
  e.in_reg_domain = r.u8(64) != 0;
  e.beacon_period = r.u16(66);
  e.timestamp = r.u64(72);
  e.host_timestamp = r.u64(80);
  e.capability_information = r.u16(88);
  e.ch_center_frequency = r.u32(92);
  // The byte length is halved and capped: 7 gives 3 rates, any value above 252 gives 126.
  const std::size_t rates = std::min<std::size_t>(r.u32(96) / 2, kMaxRates);
  for (std::size_t i = 0; i < rates; ++i) e.rate_set.push_back(r.u16(100 + 2 * i));
  e.ie_offset = r.u32(352);
  e.ie_size = r.u32(356);
  return e;
}

}  // namespace

// Longer text is cut to 256 units; shorter text leaves the rest NUL, while a full 256-unit name
// has no NUL.
ProfileName profile_name_from(std::u16string_view text) {
  ProfileName name{};
  std::copy_n(text.begin(), std::min(text.size(), name.size()), name.begin());
  return name;
}

// Input longer than the SSID maximum is truncated, and the stored length is the truncated length.
Dot11Ssid dot11_ssid_from(std::string_view bytes) {
  Dot11Ssid s;
  s.length = static_cast<std::uint32_t>(std::min(bytes.size(), kDot11SsidMaxLength));
  std::copy_n(bytes.begin(), s.length, s.bytes.begin());
  return s;
}

std::expected<WlanConnectionAttributes, std::string> WlanConnectionAttributes::from_bytes(
    std::span<const std::uint8_t> data) {
  // Checked before any read, so offsets up to 603 stay within the span.
  if (data.size() < kSize) return std::unexpected(short_record("Connection attributes", data.size(), kSize));
  const RecordReader r{data};
  WlanConnectionAttributes a;
  a.interface_state = r.u32(0);
  a.connection_mode = r.u32(4);
  a.profile_name = r.profile(8);
  // The SSID spans bytes 520 to 555, hence the BSS type at 556.
  a.dot11_ssid = r.ssid(520);
  a.dot11_bss_type = r.u32(556);
  a.dot11_bssid = r.mac(560);
  a.dot11_phy_type = r.u32(568);
  a.dot11_phy_index = r.u32(572);
  a.wlan_signal_quality = r.u32(576);
  a.rx_rate = r.u32(580);
  a.tx_rate = r.u32(584);
  a.security_enabled = r.u32(588) != 0;
  a.onex_enabled = r.u32(592) != 0;
  a.dot11_auth_algorithm = r.u32(596);
  a.dot11_cipher_algorithm = r.u32(600);
  return a;
}

std::vector<std::uint8_t> WlanConnectionAttributes::to_bytes() const {
  // Zero-filled so the padding after `dot11_bssid` (566, 567) reads back as zero.
  std::vector<std::uint8_t> out(kSize, 0);
  RecordWriter w{out, 0};
  w.u32(0, interface_state);
  w.u32(4, connection_mode);
  w.profile(8, profile_name);
  w.ssid(520, dot11_ssid);
  w.u32(556, dot11_bss_type);
  w.mac(560, dot11_bssid);
  w.u32(568, dot11_phy_type);
  w.u32(572, dot11_phy_index);
  w.u32(576, wlan_signal_quality);
  w.u32(580, rx_rate);
  w.u32(584, tx_rate);
  w.u32(588, security_enabled ? 1 : 0);
  w.u32(592, onex_enabled ? 1 : 0);
  w.u32(596, dot11_auth_algorithm);
  w.u32(600, dot11_cipher_algorithm);
  return out;
}

std::vector<std::uint8_t> encode_bss_list(const std::vector<BssListItem>& items) {
  // Total = header + entries + all element bytes: two items with 10 and 0 element bytes give 8 +
  // 720 + 10 = 738.
  std::size_t total = kBssListHeader + items.size() * WlanBssEntry::kSize;
  for (const auto& item : items) total += item.information_elements.size();
  std::vector<std::uint8_t> out(total, 0);
  RecordWriter header{out, 0};
  header.u32(0, static_cast<std::uint32_t>(total));
  header.u32(4, static_cast<std::uint32_t>(items.size()));
  // The element bytes are packed after the last entry, in item order.
  std::size_t ie_at = kBssListHeader + items.size() * WlanBssEntry::kSize;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t entry_at = kBssListHeader + i * WlanBssEntry::kSize;
    WlanBssEntry entry = items[i].entry;
    // Stored relative to the entry, not the list: with two items, entry 0 at 8 gets 728 − 8 = 720,
    // and entry 1 at 368 gets 738 − 368 = 370 after 10 bytes from item 0.
    entry.ie_offset = static_cast<std::uint32_t>(ie_at - entry_at);
    entry.ie_size = static_cast<std::uint32_t>(items[i].information_elements.size());
    write_bss_entry(RecordWriter{out, entry_at}, entry);
    std::copy(items[i].information_elements.begin(), items[i].information_elements.end(),
              out.begin() + static_cast<std::ptrdiff_t>(ie_at));
    ie_at += items[i].information_elements.size();
  }
  return out;
}

std::vector<DecodedBssEntry> decode_bss_list(std::span<const std::uint8_t> list) {
  std::vector<DecodedBssEntry> out;
  if (list.size() < kBssListHeader) return out;
  const RecordReader header{list};
  // The declared total is capped at the real span size, so a larger header value cannot widen
  // later reads.
  const std::size_t total = std::min<std::size_t>(header.u32(0), list.size());
  // The stored count is not trusted on its own: the loop stops at the first entry that does not
  // fit within `total`.
  const std::size_t count = header.u32(4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry_at = kBssListHeader + i * WlanBssEntry::kSize;
    if (entry_at + WlanBssEntry::kSize > total) break;
    DecodedBssEntry decoded{read_bss_entry(RecordReader{list.subspan(entry_at, WlanBssEntry::kSize)}), {}};
    // The element range is used only when it lies inside the list.
    const std::uint64_t ie_begin = std::uint64_t{entry_at} + decoded.entry.ie_offset;
    // Summed in 64 bits, so a large offset plus size cannot wrap below `total`.
    const std::uint64_t ie_end = ie_begin + decoded.entry.ie_size;
    // An out-of-range element range keeps the entry but leaves its element bytes empty.
    if (ie_end <= total) {
      decoded.information_elements.assign(list.begin() + static_cast<std::ptrdiff_t>(ie_begin),
                                          list.begin() + static_cast<std::ptrdiff_t>(ie_end));
    }
    out.push_back(std::move(decoded));
  }
  return out;
}

std::vector<std::uint8_t> encode_available_network_list(const std::vector<WlanAvailableNetwork>& networks) {
  // Unlike the BSS list, there is no total-size word and no trailing data: 8 + n × 628 bytes.
  std::vector<std::uint8_t> out(kAvailableListHeader + networks.size() * WlanAvailableNetwork::kSize, 0);
  RecordWriter header{out, 0};
  header.u32(0, static_cast<std::uint32_t>(networks.size()));
  // The current index is always written as 0.
  header.u32(4, 0);
  for (std::size_t i = 0; i < networks.size(); ++i) {
    const auto& n = networks[i];
    RecordWriter w{out, kAvailableListHeader + i * WlanAvailableNetwork::kSize};
    w.profile(0, n.profile_name);
    w.ssid(512, n.dot11_ssid);
    w.u32(548, n.dot11_bss_type);
    w.u32(552, n.number_of_bssids);
    w.u32(556, n.network_connectable ? 1 : 0);
    w.u32(560, n.not_connectable_reason);
    const std::size_t phys = std::min(n.phy_types.size(), kMaxPhyTypes);
    w.u32(564, static_cast<std::uint32_t>(phys));
    for (std::size_t p = 0; p < phys; ++p) w.u32(568 + 4 * p, n.phy_types[p]);
    w.u32(600, n.more_phy_types ? 1 : 0);
    w.u32(604, n.wlan_signal_quality);
    w.u32(608, n.security_enabled ? 1 : 0);
    w.u32(612, n.dot11_default_auth_algorithm);
    w.u32(616, n.dot11_default_cipher_algorithm);
    w.u32(620, n.flags);
  }
  return out;
}

std::vector<WlanAvailableNetwork> decode_available_network_list(std::span<const std::uint8_t> list) {
  std::vector<WlanAvailableNetwork> out;
  if (list.size() < kAvailableListHeader) return out;
  // Only the count is read; the second header word is ignored.
  const std::size_t count = RecordReader{list}.u32(0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kAvailableListHeader + i * WlanAvailableNetwork::kSize;
    // Stops at the first partial entry, so a truncated list yields the whole entries before it.
    if (at + WlanAvailableNetwork::kSize > list.size()) break;
    const RecordReader r{list.subspan(at, WlanAvailableNetwork::kSize)};
    WlanAvailableNetwork n;
    n.profile_name = r.profile(0);
    n.dot11_ssid = r.ssid(512);
    n.dot11_bss_type = r.u32(548);
    n.number_of_bssids = r.u32(552);
    n.network_connectable = r.u32(556) != 0;
    n.not_connectable_reason = r.u32(560);
    // A stored count above 8 is capped, so reads never go past offset 600.
    const std::size_t phys = std::min<std::size_t>(r.u32(564), kMaxPhyTypes);
    for (std::size_t p = 0; p < phys; ++p) n.phy_types.push_back(r.u32(568 + 4 * p));
    n.more_phy_types = r.u32(600) != 0;
    n.wlan_signal_quality = r.u32(604);
    n.security_enabled = r.u32(608) != 0;
    n.dot11_default_auth_algorithm = r.u32(612);
    n.dot11_default_cipher_algorithm = r.u32(616);
    n.flags = r.u32(620);
    out.push_back(std::move(n));
  }
  return out;
}

std::expected<WlanMsmNotificationData, std::string> WlanMsmNotificationData::from_bytes(
    std::span<const std::uint8_t> data) {
  // Checked before any read; shorter data yields the message and no partial record.
  if (data.size() < kSize) return std::unexpected(short_record("Media-specific notification data", data.size(), kSize));
  const RecordReader r{data};
  WlanMsmNotificationData d;
  d.connection_mode = r.u32(0);
  d.profile_name = r.profile(4);
  d.dot11_ssid = r.ssid(516);
  d.dot11_bss_type = r.u32(552);
  d.dot11_mac_addr = r.mac(556);
  // Any nonzero word reads as true, while the writer stores exactly 1.
  d.security_enabled = r.u32(564) != 0;
  d.first_peer = r.u32(568) != 0;
  d.last_peer = r.u32(572) != 0;
  d.wlan_reason_code = r.u32(576);
  return d;
}

std::vector<std::uint8_t> WlanMsmNotificationData::to_bytes() const {
  std::vector<std::uint8_t> out(kSize, 0);
  RecordWriter w{out, 0};
  w.u32(0, connection_mode);
  w.profile(4, profile_name);
  w.ssid(516, dot11_ssid);
  w.u32(552, dot11_bss_type);
  w.mac(556, dot11_mac_addr);
  w.u32(564, security_enabled ? 1 : 0);
  w.u32(568, first_peer ? 1 : 0);
  w.u32(572, last_peer ? 1 : 0);
  w.u32(576, wlan_reason_code);
  return out;
}

// Uses the MSM layout up to the BSS type but has no MAC, so `security_enabled` sits at 556 rather
// than 564. The 4 extra zero bytes supply the NUL profile XML unit.
std::vector<std::uint8_t> encode_connection_notification(const WlanConnectionNotificationData& data) {
  // The fixed part, then a profile XML of one NUL unit (and the record's padding).
  std::vector<std::uint8_t> out(WlanConnectionNotificationData::kSize + 4, 0);
  RecordWriter w{out, 0};
  w.u32(0, data.connection_mode);
  w.profile(4, data.profile_name);
  w.ssid(516, data.dot11_ssid);
  w.u32(552, data.dot11_bss_type);
  w.u32(556, data.security_enabled ? 1 : 0);
  w.u32(560, data.wlan_reason_code);
  w.u32(564, data.flags);
  return out;
}

}  // namespace pal::windows_wrappers
