/*
 * Decodes and encodes nl80211 generic-netlink traffic as plain byte handling. split_messages cuts
 * a datagram into headers and attribute spans, parse_attributes turns a span into a map from type
 * to bytes, and the parse functions lift those maps into FamilyInfo, ScanBss and StationInfo.
 * Those records feed bss_entry_from, connection_from and networks_from, which read 802.11
 * information elements for the SSID, security and PHY type. Request builds outgoing messages the
 * other way. Parsed spans point into the caller's buffer, so that buffer must outlive the results.
 */
#include "pal/src/windows_wrappers/windows_api/linux/nl80211_messages.hpp"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>

namespace pal::windows_wrappers::nl80211 {
namespace {

// Little-endian readers at a byte offset; callers check that the bytes are there first.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at = 0) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at = 0) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
// Reads the first four bytes as the low word and the next four as the high word.
std::uint64_t le64(std::span<const std::uint8_t> b) { return std::uint64_t{le32(b)} | (std::uint64_t{le32(b, 4)} << 32); }

template <class T>
std::optional<T> fixed(const AttributeMap& attrs, std::uint16_t type) {
  const auto it = attrs.find(type);
  if (it == attrs.end() || it->second.size() < sizeof(T)) return std::nullopt;
  if constexpr (sizeof(T) == 1) return static_cast<T>(it->second[0]);
  if constexpr (sizeof(T) == 2) return static_cast<T>(le16(it->second));
  if constexpr (sizeof(T) == 4) return static_cast<T>(le32(it->second));
  if constexpr (sizeof(T) == 8) return static_cast<T>(le64(it->second));
}

std::optional<MacAddress> mac_attr(const AttributeMap& attrs, std::uint16_t type) {
  const auto it = attrs.find(type);
  // Only the first six bytes are used, and a shorter attribute counts as absent.
  if (it == attrs.end() || it->second.size() < 6) return std::nullopt;
  MacAddress mac;
  std::copy_n(it->second.begin(), 6, mac.bytes.begin());
  return mac;
}

// Information elements as (id, body) in order; a truncated element ends them.
std::vector<std::pair<std::uint8_t, std::span<const std::uint8_t>>> elements(std::span<const std::uint8_t> ies) {
  std::vector<std::pair<std::uint8_t, std::span<const std::uint8_t>>> out;
  std::size_t at = 0;
  // Each element is one id byte, one length byte and that many body bytes; for example 00 03 61 62
  // 63 yields id 0 with a three-byte body.
  while (at + 2 <= ies.size()) {
    const std::size_t n = ies[at + 1];
    if (at + 2 + n > ies.size()) break;
    out.emplace_back(ies[at], ies.subspan(at + 2, n));
    at += 2 + n;
  }
  return out;
}

// The AKM suite types of an RSN element body (or a WPA body after its OUI and type).
std::vector<std::uint8_t> akm_types(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out;
  // The offset skips the 2-byte version and the 4-byte group cipher suite to reach the pairwise
  // suite count.
  std::size_t at = 2 + 4;  // version, group cipher
  if (at + 2 > body.size()) return out;
  // Skips the count and its 4-byte pairwise suites; with one pairwise suite the AKM count sits at
  // offset 12 and the AKM suites start at 14.
  at += 2 + 4 * std::size_t{le16(body, at)};
  if (at + 2 > body.size()) return out;
  const std::size_t count = le16(body, at);
  at += 2;
  // Keeps only the last byte of each 4-byte AKM suite, which is the suite type, and drops its OUI.
  // A count larger than the body stops at the body's end.
  for (std::size_t i = 0; i < count && at + 4 <= body.size(); ++i, at += 4) out.push_back(body[at + 3]);
  return out;
}


// Four little-endian bytes of v, the layout of a u32 netlink attribute.
std::vector<std::uint8_t> word(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

void put_aligned(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> value) {
  // The attribute length counts the 4-byte header and the value but not the padding; "wlan0" plus
  // its NUL gives 10, padded to 12 bytes.
  const std::uint16_t len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size());
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % NLA_ALIGNTO != 0) out.push_back(0);
}

}  // namespace

AttributeMap parse_attributes(std::span<const std::uint8_t> bytes) {
  AttributeMap out;
  std::size_t at = 0;
  // The spans in the map point into bytes, so the caller's buffer must outlive the map.
  while (at + NLA_HDRLEN <= bytes.size()) {
    const std::size_t len = le16(bytes, at);
    const std::uint16_t type = le16(bytes, at + 2) & NLA_TYPE_MASK;
    // A length smaller than the header or past the end ends parsing; the attributes read so far
    // are kept.
    if (len < NLA_HDRLEN || at + len > bytes.size()) break;
    out[type] = bytes.subspan(at + NLA_HDRLEN, len - NLA_HDRLEN);
    // The next attribute starts at the 4-byte-aligned length, so a 10-byte attribute moves the
    // offset by 12.
    at += NLA_ALIGN(len);
  }
  return out;
}

std::vector<GenlMessage> split_messages(std::span<const std::uint8_t> datagram) {
  std::vector<GenlMessage> out;
  std::size_t at = 0;
  while (at + NLMSG_HDRLEN <= datagram.size()) {
    // The netlink header holds a 32-bit length, a 16-bit type, 16-bit flags, a 32-bit sequence
    // number and a 32-bit port id.
    const std::size_t len = le32(datagram, at);
    if (len < NLMSG_HDRLEN || at + len > datagram.size()) break;
    GenlMessage m;
    m.type = le16(datagram, at + 4);
    m.flags = le16(datagram, at + 6);
    m.seq = le32(datagram, at + 8);
    const auto body = datagram.subspan(at + NLMSG_HDRLEN, len - NLMSG_HDRLEN);
    if (m.type == NLMSG_ERROR) {
      // An error message's body starts with the errno as a signed 32-bit value.
      if (body.size() >= 4) m.error = static_cast<std::int32_t>(le32(body));
    } else if (m.type == NLMSG_DONE) {
      m.done = true;
    } else if (body.size() >= GENL_HDRLEN) {
      // The generic-netlink header holds the command, a version byte and two reserved bytes, and
      // attributes follow it. A body too short for this leaves cmd at 0 and attributes empty.
      m.cmd = body[0];
      m.attributes = body.subspan(GENL_HDRLEN);
    }
    out.push_back(m);
    at += NLMSG_ALIGN(len);
  }
  return out;
}

Request::Request(std::uint16_t family, std::uint16_t flags, std::uint32_t seq, std::uint8_t cmd) {
  // The length field and the port id stay zero here; finish writes the length once every attribute
  // is in.
  out_.resize(NLMSG_HDRLEN + GENL_HDRLEN, 0);
  out_[4] = static_cast<std::uint8_t>(family);
  out_[5] = static_cast<std::uint8_t>(family >> 8);
  out_[6] = static_cast<std::uint8_t>(flags);
  out_[7] = static_cast<std::uint8_t>(flags >> 8);
  for (int i = 0; i < 4; ++i) out_[8 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
  out_[NLMSG_HDRLEN] = cmd;
  out_[NLMSG_HDRLEN + 1] = 1;  // version
}

Request& Request::u32(std::uint16_t type, std::uint32_t value) {
  const auto w = word(value);
  put_aligned(out_, type, w);
  return *this;
}

Request& Request::text(std::uint16_t type, std::string_view value) {
  std::vector<std::uint8_t> v(value.begin(), value.end());
  v.push_back(0);
  put_aligned(out_, type, v);
  return *this;
}

Request& Request::bytes(std::uint16_t type, std::span<const std::uint8_t> value) {
  put_aligned(out_, type, value);
  return *this;
}

// Must be called after the last attribute. The reference points into this Request, so it is valid
// only while the Request lives and is not changed.
const std::vector<std::uint8_t>& Request::finish() {
  const auto len = static_cast<std::uint32_t>(out_.size());
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(len >> (8 * i));
  return out_;
}

std::optional<FamilyInfo> parse_family(const GenlMessage& message) {
  const auto attrs = parse_attributes(message.attributes);
  // A reply without a family id yields nullopt, even when it lists groups.
  const auto id = fixed<std::uint16_t>(attrs, CTRL_ATTR_FAMILY_ID);
  if (!id) return std::nullopt;
  FamilyInfo info{*id, {}};
  if (const auto groups = attrs.find(CTRL_ATTR_MCAST_GROUPS); groups != attrs.end()) {
    // Each nested entry is one group, keyed by an index that is not used; the group's name and id
    // are attributes inside it.
    for (const auto& [index, group] : parse_attributes(groups->second)) {
      (void)index;
      const auto g = parse_attributes(group);
      const auto name = g.find(CTRL_ATTR_MCAST_GRP_NAME);
      const auto gid = fixed<std::uint32_t>(g, CTRL_ATTR_MCAST_GRP_ID);
      if (name == g.end() || !gid) continue;
      std::string text(name->second.begin(), name->second.end());
      // The name is cut at its first NUL, so the trailing terminator does not become part of the
      // map key.
      text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
      info.groups[text] = *gid;
    }
  }
  return info;
}

std::optional<ScanBss> parse_scan_result(const GenlMessage& message) {
  const auto attrs = parse_attributes(message.attributes);
  const auto nested = attrs.find(NL80211_ATTR_BSS);
  if (nested == attrs.end()) return std::nullopt;
  const auto bss = parse_attributes(nested->second);
  const auto bssid = mac_attr(bss, NL80211_BSS_BSSID);
  const auto freq = fixed<std::uint32_t>(bss, NL80211_BSS_FREQUENCY);
  // A BSS without both a BSSID and a frequency is dropped; every other field falls back to 0 or
  // empty.
  if (!bssid || !freq) return std::nullopt;
  ScanBss out;
  out.ifindex = fixed<std::uint32_t>(attrs, NL80211_ATTR_IFINDEX).value_or(0);
  out.bssid = *bssid;
  out.frequency_mhz = *freq;
  // The unsigned attribute is read again as signed, since the signal in mBm is negative.
  if (const auto s = fixed<std::uint32_t>(bss, NL80211_BSS_SIGNAL_MBM)) out.signal_mbm = static_cast<std::int32_t>(*s);
  out.capability = fixed<std::uint16_t>(bss, NL80211_BSS_CAPABILITY).value_or(0);
  out.beacon_interval = fixed<std::uint16_t>(bss, NL80211_BSS_BEACON_INTERVAL).value_or(0);
  out.tsf = fixed<std::uint64_t>(bss, NL80211_BSS_TSF).value_or(0);
  // The probe response's elements, else the beacon's.
  auto ies = bss.find(NL80211_BSS_INFORMATION_ELEMENTS);
  if (ies == bss.end()) ies = bss.find(NL80211_BSS_BEACON_IES);
  if (ies != bss.end()) out.information_elements.assign(ies->second.begin(), ies->second.end());
  const auto status = fixed<std::uint32_t>(bss, NL80211_BSS_STATUS);
  // Authenticated counts as associated too, and a missing status counts as neither.
  out.associated = status && (*status == NL80211_BSS_STATUS_ASSOCIATED || *status == NL80211_BSS_STATUS_AUTHENTICATED);
  return out;
}

std::optional<StationInfo> parse_station(const GenlMessage& message) {
  const auto attrs = parse_attributes(message.attributes);
  const auto mac = mac_attr(attrs, NL80211_ATTR_MAC);
  const auto nested = attrs.find(NL80211_ATTR_STA_INFO);
  if (!mac || nested == attrs.end()) return std::nullopt;
  const auto info = parse_attributes(nested->second);
  StationInfo out;
  out.mac = *mac;
  // The byte is reread as signed, so 0xC4 becomes -60 dBm.
  if (const auto s = fixed<std::uint8_t>(info, NL80211_STA_INFO_SIGNAL)) out.signal_dbm = static_cast<std::int8_t>(*s);
  auto rate = [&](std::uint16_t type, std::uint32_t* phy) -> std::optional<std::uint32_t> {
    const auto r = info.find(type);
    if (r == info.end()) return std::nullopt;
    const auto rate_info = parse_attributes(r->second);
    if (phy != nullptr) {
      // Only the TX rate sets a PHY type. The checks go from EHT down to HT, and a rate with no
      // MCS attribute leaves it at 0.
      if (rate_info.contains(NL80211_RATE_INFO_EHT_MCS)) *phy = 11;
      else if (rate_info.contains(NL80211_RATE_INFO_HE_MCS)) *phy = 10;
      else if (rate_info.contains(NL80211_RATE_INFO_VHT_MCS)) *phy = 8;
      else if (rate_info.contains(NL80211_RATE_INFO_MCS)) *phy = 7;
    }
    // Bitrates come in units of 100 kbit/s, so 866 becomes 86600 kbps. The 32-bit attribute is
    // preferred over the 16-bit one.
    if (const auto b32 = fixed<std::uint32_t>(rate_info, NL80211_RATE_INFO_BITRATE32)) return *b32 * 100;
    if (const auto b16 = fixed<std::uint16_t>(rate_info, NL80211_RATE_INFO_BITRATE)) return std::uint32_t{*b16} * 100;
    return std::nullopt;
  };
  out.tx_bitrate_kbps = rate(NL80211_STA_INFO_TX_BITRATE, &out.tx_phy_type);
  out.rx_bitrate_kbps = rate(NL80211_STA_INFO_RX_BITRATE, nullptr);
  return out;
}

std::optional<std::string> ssid_from_ies(std::span<const std::uint8_t> ies) {
  for (const auto& [id, body] : elements(ies)) {
    // The first SSID element wins; an empty body yields an empty string, which is how a hidden
    // network shows up.
    if (id == 0) return std::string(body.begin(), body.end());
  }
  return std::nullopt;
}

std::uint32_t auth_algorithm_from_ies(std::span<const std::uint8_t> ies, std::uint16_t capability) {
  std::vector<std::uint8_t> rsn;
  std::vector<std::uint8_t> wpa;
  bool has_rsn = false;
  bool has_wpa = false;
  for (const auto& [id, body] : elements(ies)) {
    if (id == 48) {
      has_rsn = true;
      rsn = akm_types(body);
    } else if (id == 221 && body.size() >= 4 && body[0] == 0x00 && body[1] == 0x50 && body[2] == 0xF2 && body[3] == 1) {
      has_wpa = true;
      wpa = akm_types(body.subspan(4));
    }
  }
  auto any = [](const std::vector<std::uint8_t>& akms, std::initializer_list<std::uint8_t> wanted) {
    return std::any_of(akms.begin(), akms.end(), [&](std::uint8_t a) { return std::find(wanted.begin(), wanted.end(), a) != wanted.end(); });
  };
  // An RSN element decides before any WPA element, and within each the checks run in the order
  // shown, so a BSS offering both SAE and PSK reports SAE.
  if (has_rsn) {
    if (any(rsn, {12, 13})) return 8;           // suite B 192-bit
    if (any(rsn, {8, 9, 24, 25})) return 9;     // SAE
    if (any(rsn, {18})) return 10;              // OWE
    if (any(rsn, {1, 3, 5, 11})) return 6;      // 802.1X
    if (any(rsn, {2, 4, 6})) return 7;          // PSK
  }
  if (has_wpa) {
    if (any(wpa, {1})) return 3;
    if (any(wpa, {2})) return 4;
  }
  constexpr std::uint16_t kPrivacy = 0x0010;
  // Without RSN or WPA AKMs, the privacy capability bit picks 2 and its absence picks 1; callers
  // treat 1 alone as security disabled.
  return (capability & kPrivacy) != 0 ? 2 : 1;
}

std::uint32_t phy_type_from_ies(std::span<const std::uint8_t> ies, std::uint32_t frequency_mhz) {
  bool ht = false, vht = false, he = false, eht = false, erp = false;
  for (const auto& [id, body] : elements(ies)) {
    if (id == 45) ht = true;
    else if (id == 191) vht = true;
    else if (id == 42) erp = true;
    else if (id == 255 && !body.empty()) {
      if (body[0] == 35) he = true;
      if (body[0] == 108) eht = true;
    }
  }
  // The newest generation present wins, and the values match the ones parse_station assigns to the
  // same rate kinds.
  if (eht) return 11;
  if (he) return 10;
  if (vht) return 8;
  if (ht) return 7;
  // Without any of those elements, 5000 MHz and above gives 4; below that, an ERP element gives 6
  // and no ERP element gives 5.
  if (frequency_mhz >= 5000) return 4;
  return erp ? 6 : 5;
}

// Example: -75 dBm gives 2*25 = 50. -100 dBm or lower gives 0, and -50 dBm or higher is capped at
// 100.
std::uint32_t signal_quality_from_dbm(std::int32_t dbm) { return static_cast<std::uint32_t>(std::clamp(2 * (dbm + 100), 0, 100)); }

WlanBssEntry bss_entry_from(const ScanBss& bss) {
  WlanBssEntry e;
  if (auto ssid = ssid_from_ies(bss.information_elements)) e.dot11_ssid = dot11_ssid_from(*ssid);
  e.dot11_bssid = bss.bssid;
  e.dot11_bss_type = kDot11BssTypeInfrastructure;
  e.dot11_bss_phy_type = phy_type_from_ies(bss.information_elements, bss.frequency_mhz);
  // Integer division truncates toward zero, so -6550 mBm becomes -65 dBm; a missing signal becomes
  // -100 dBm, which gives quality 0.
  const std::int32_t dbm = bss.signal_mbm ? *bss.signal_mbm / 100 : -100;
  e.rssi = dbm;
  e.link_quality = signal_quality_from_dbm(dbm);
  e.beacon_period = bss.beacon_interval;
  e.timestamp = bss.tsf;
  e.capability_information = bss.capability;
  // The frequency is scaled from MHz to kHz, so 2412 becomes 2412000.
  e.ch_center_frequency = bss.frequency_mhz * 1000;
  return e;
}

WlanConnectionAttributes connection_from(const ScanBss& bss, const std::optional<StationInfo>& station) {
  WlanConnectionAttributes a;
  a.interface_state = 1;  // connected
  if (auto ssid = ssid_from_ies(bss.information_elements)) {
    a.dot11_ssid = dot11_ssid_from(*ssid);
    // The profile name widens each SSID byte into one UTF-16 unit.
    a.profile_name = profile_name_from(std::u16string(ssid->begin(), ssid->end()));
  }
  a.dot11_bssid = bss.bssid;
  // The station's PHY type is used when its TX rate named one; otherwise the BSS's information
  // elements decide.
  a.dot11_phy_type = station && station->tx_phy_type != 0 ? station->tx_phy_type
                                                          : phy_type_from_ies(bss.information_elements, bss.frequency_mhz);
  // The station's own signal is used first, then the scan result's, and -100 dBm when neither has
  // one.
  const std::int32_t dbm = station && station->signal_dbm ? *station->signal_dbm : bss.signal_mbm ? *bss.signal_mbm / 100 : -100;
  a.wlan_signal_quality = signal_quality_from_dbm(dbm);
  a.tx_rate = station ? station->tx_bitrate_kbps.value_or(0) : 0;
  a.rx_rate = station ? station->rx_bitrate_kbps.value_or(0) : 0;
  a.dot11_auth_algorithm = auth_algorithm_from_ies(bss.information_elements, bss.capability);
  a.security_enabled = a.dot11_auth_algorithm != 1;
  return a;
}

// Every SSID is compared against all networks built so far, so the work grows with the square of
// the number of results.
std::vector<WlanAvailableNetwork> networks_from(const std::vector<ScanBss>& results) {
  std::vector<WlanAvailableNetwork> out;
  for (const auto& bss : results) {
    const Dot11Ssid ssid = dot11_ssid_from(ssid_from_ies(bss.information_elements).value_or(""));
    auto same = [&](const WlanAvailableNetwork& n) { return n.dot11_ssid.length == ssid.length && n.dot11_ssid.bytes == ssid.bytes; };
    const std::int32_t dbm = bss.signal_mbm ? *bss.signal_mbm / 100 : -100;
    if (auto it = std::find_if(out.begin(), out.end(), same); it != out.end()) {
      ++it->number_of_bssids;
      // A network keeps the best signal quality among its BSSIDs. Its security and PHY type come
      // from the first BSS seen with that SSID.
      it->wlan_signal_quality = std::max(it->wlan_signal_quality, signal_quality_from_dbm(dbm));
      continue;
    }
    WlanAvailableNetwork n;
    n.dot11_ssid = ssid;
    n.number_of_bssids = 1;
    n.wlan_signal_quality = signal_quality_from_dbm(dbm);
    n.dot11_default_auth_algorithm = auth_algorithm_from_ies(bss.information_elements, bss.capability);
    n.security_enabled = n.dot11_default_auth_algorithm != 1;
    n.phy_types = {phy_type_from_ies(bss.information_elements, bss.frequency_mhz)};
    out.push_back(std::move(n));
  }
  return out;
}

// The texts are ASCII, so widening each byte gives the UTF-16 text.
std::u16string reason_text(std::uint32_t code) {
  std::string_view text;
  switch (code) {
    case 0: text = "The operation was successful."; break;
    case 1: text = "Unspecified reason."; break;
    case 2: text = "The previous authentication is no longer valid."; break;
    case 3: text = "Deauthenticated because the station is leaving."; break;
    case 4: text = "Disassociated due to inactivity."; break;
    case 5: text = "Disassociated because the access point cannot handle all associated stations."; break;
    case 6: text = "Class 2 frame received from a nonauthenticated station."; break;
    case 7: text = "Class 3 frame received from a nonassociated station."; break;
    case 8: text = "Disassociated because the station is leaving the BSS."; break;
    case 15: text = "The 4-way handshake timed out."; break;
    case 23: text = "IEEE 802.1X authentication failed."; break;
    case kStatusBase + 1: text = "The association failed for an unspecified reason."; break;
    case kStatusBase + 15: text = "The access point refused the authentication algorithm."; break;
    case kStatusBase + 16: text = "The authentication timed out."; break;
    case kStatusBase + 17: text = "The access point cannot handle more associated stations."; break;
    case kScanAborted: text = "The scan was aborted."; break;
    case kScanServiceUnreachable: text = "The scan could not be requested: NetworkManager is not reachable on the system bus."; break;
    case kScanRefused: text = "The scan could not be requested: NetworkManager refused it."; break;
    default: return {};
  }
  return std::u16string(text.begin(), text.end());
}

WlanNotificationData scan_failure(const WlanInterfaceId& interface_id, std::uint32_t reason_code) {
  // The notification data is the reason code as four little-endian bytes.
  return WlanNotificationData{kWlanNotificationSourceAcm, kAcmScanFail, interface_id, word(reason_code)};
}

std::vector<WlanNotificationData> notifications_for_event(const GenlMessage& event, const std::string& interface_name) {
  const auto attrs = parse_attributes(event.attributes);
  // A missing interface index becomes 0, and a missing MAC becomes the zero address.
  const WlanInterfaceId id{fixed<std::uint32_t>(attrs, NL80211_ATTR_IFINDEX).value_or(0), interface_name};
  const MacAddress bssid = mac_attr(attrs, NL80211_ATTR_MAC).value_or(MacAddress{});
  std::string ssid;
  // The SSID comes from the request's information elements, which only some events carry;
  // otherwise it stays empty.
  if (const auto req = attrs.find(NL80211_ATTR_REQ_IE); req != attrs.end()) ssid = ssid_from_ies(req->second).value_or("");

  auto msm = [&](std::uint32_t code, std::uint32_t reason) {
    WlanMsmNotificationData d;
    d.dot11_ssid = dot11_ssid_from(ssid);
    d.profile_name = profile_name_from(std::u16string(ssid.begin(), ssid.end()));
    d.dot11_mac_addr = bssid;
    d.security_enabled = true;
    d.wlan_reason_code = reason;
    return WlanNotificationData{kWlanNotificationSourceMsm, code, id, d.to_bytes()};
  };
  auto acm = [&](std::uint32_t code, std::uint32_t reason) {
    WlanConnectionNotificationData d;
    d.dot11_ssid = dot11_ssid_from(ssid);
    d.profile_name = profile_name_from(std::u16string(ssid.begin(), ssid.end()));
    d.dot11_bss_type = kDot11BssTypeInfrastructure;
    d.security_enabled = true;
    d.wlan_reason_code = reason;
    return WlanNotificationData{kWlanNotificationSourceAcm, code, id, encode_connection_notification(d)};
  };

  switch (event.cmd) {
    case NL80211_CMD_NEW_SCAN_RESULTS:
      // One finished scan produces both a completion and a refresh of the scan list.
      return {{kWlanNotificationSourceAcm, kAcmScanComplete, id, {}}, {kWlanNotificationSourceAcm, kAcmScanListRefresh, id, {}}};
    case NL80211_CMD_SCAN_ABORTED: return {scan_failure(id, kScanAborted)};
    case NL80211_CMD_CONNECT: {
      // A missing status is taken as 1, a failure. A failed status s is reported as kStatusBase +
      // s, so status 17 becomes 0x10011.
      const std::uint16_t status = fixed<std::uint16_t>(attrs, NL80211_ATTR_STATUS_CODE).value_or(1);
      const std::uint32_t reason = status == 0 ? 0 : kStatusBase + status;
      std::vector<WlanNotificationData> out = {acm(kAcmConnectionStart, 0), msm(kMsmAuthenticating, 0),
                                               acm(kAcmConnectionComplete, reason)};
      // Connected is added only when the status is 0.
      if (status == 0) out.push_back({kWlanNotificationSourceMsm, kMsmConnected, id, {}});
      return out;
    }
    case NL80211_CMD_ROAM:
      return {msm(kMsmRoamingStart, 0), msm(kMsmAuthenticating, 0), msm(kMsmRoamingEnd, 0)};
    case NL80211_CMD_DISCONNECT: {
      // A missing reason code is reported as 1, and both the MSM and the ACM notification carry
      // the same reason.
      const std::uint32_t reason = fixed<std::uint16_t>(attrs, NL80211_ATTR_REASON_CODE).value_or(1);
      return {msm(kMsmDisconnected, reason), acm(kAcmDisconnected, reason)};
    }
    default: return {};
  }
}

}  // namespace pal::windows_wrappers::nl80211
