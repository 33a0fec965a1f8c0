/*
 * Reads a WLAN fixture's JSON text into a WorldScript. parse_world parses the text and hands the
 * root to world_of, which fills in order: the three top-level result codes, the interfaces
 * (connection, channel, BSS entries, available networks, per-call result codes), the reason texts,
 * the notifications and the power events. Every member is optional and has a default; a member of
 * the wrong type, or a malformed hex text, hardware address or reason code, throws through refuse,
 * and parse_world turns any exception into an error text. Interfaces are read before notifications
 * because each notification looks up its interface index by name through WorldScript::find.
 */
#include "pal/src/windows_wrappers/windows_api/scripted/scripted_world.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "pal/src/network_interface/network_interface.hpp"

namespace pal::windows_wrappers::scripted {
namespace {

using nlohmann::json;

// Every parse failure goes through this exception. parse_world catches it and prefixes the
// message, so each message should name the faulty member.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

// Turns pairs of hex digits into bytes and skips spaces, colons and dashes anywhere, so "0a:1B"
// and "0a 1b" both give {0x0A, 0x1B}. An empty text gives no bytes.
std::vector<std::uint8_t> hex_bytes(const std::string& text, std::string_view member) {
  std::vector<std::uint8_t> out;
  // -1 while no digit of the current pair is pending; otherwise this holds the high nibble waiting
  // for its partner.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else refuse(fmt::format("{}: not hexadecimal", member));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A dangling digit, as in "abc", is refused rather than padded.
  if (high >= 0) refuse(fmt::format("{}: odd number of hex digits", member));
  return out;
}

// A missing key gives the default. A present key must be a JSON number, which nlohmann's get then
// converts to T.
template <class T>
T number_or(const json& j, const char* key, T otherwise) {
  if (!j.contains(key)) return otherwise;
  if (!j[key].is_number()) refuse(fmt::format("{}: not a number", key));
  return j[key].get<T>();
}

// Same rule as number_or, for texts.
std::string text_or(const json& j, const char* key, std::string otherwise = {}) {
  if (!j.contains(key)) return otherwise;
  if (!j[key].is_string()) refuse(fmt::format("{}: not a text", key));
  return j[key].get<std::string>();
}

// A missing member parses as the all-zero address text, so records without "bssid" still get an
// address; a present text that parse_mac_address rejects is refused with the text quoted.
MacAddress mac_of(const json& j, const char* key) {
  const std::string text = text_or(j, key, "00:00:00:00:00:00");
  auto mac = network_interface::parse_mac_address(text);
  if (!mac) refuse(fmt::format("{}: not a hardware address: {}", key, text));
  return *mac;
}

// "ssid" (text) or "ssid_hex" (bytes), and "ssid_length" to claim another length.
Dot11Ssid ssid_of(const json& j) {
  Dot11Ssid ssid;
  // "ssid_hex" wins when both are given, which lets a fixture use bytes that are not valid text.
  if (j.contains("ssid_hex")) {
    const auto bytes = hex_bytes(text_or(j, "ssid_hex"), "ssid_hex");
    ssid = dot11_ssid_from(std::string(bytes.begin(), bytes.end()));
  } else {
    ssid = dot11_ssid_from(text_or(j, "ssid"));
  }
  // Overrides only the length that dot11_ssid_from computed and leaves the bytes alone, so a
  // fixture can claim a length that disagrees with its content.
  ssid.length = number_or<std::uint32_t>(j, "ssid_length", ssid.length);
  return ssid;
}

// Decodes UTF-8 by the lead byte alone, without validation; continuation bytes add their low six
// bits. Code points at or above 0x10000 become a surrogate pair: for U+1F600, 0x1F600 - 0x10000 =
// 0xF600 gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::u16string utf16_of(const std::string& utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c;
    std::size_t n;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b >> 5) == 6) { c = b & 0x1F; n = 2; }
    else if ((b >> 4) == 14) { c = b & 0x0F; n = 3; }
    else { c = b & 0x07; n = 4; }
    // The i + k bound stops at the end of a truncated sequence, which then decodes from fewer
    // bits.
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    // i advances by the full n even for a truncated sequence, which ends the loop because it then
    // passes the size.
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// A text, or an array of UTF-16 units (which may hold a lone surrogate).
std::u16string units_of(const json& j, std::string_view member) {
  if (j.is_string()) return utf16_of(j.get<std::string>());
  if (!j.is_array()) refuse(fmt::format("{}: neither a text nor a list of UTF-16 units", member));
  std::u16string out;
  for (const auto& u : j) {
    // Each element must be a non-negative integer no larger than 0xFFFF; lone surrogates pass
    // unchanged.
    if (!u.is_number_unsigned() || u.get<std::uint32_t>() > 0xFFFF) refuse(fmt::format("{}: not a UTF-16 unit", member));
    out.push_back(static_cast<char16_t>(u.get<std::uint32_t>()));
  }
  return out;
}

// A missing "profile" gives an empty name.
ProfileName profile_of(const json& j) { return profile_name_from(j.contains("profile") ? units_of(j["profile"], "profile") : u""); }

// Builds the current-connection record. Unspecified members take fixed defaults: state 1,
// connection mode 0, phy type 7, auth algorithm 7, cipher algorithm 4, zero rates and quality.
WlanConnectionAttributes connection_of(const json& j) {
  WlanConnectionAttributes a;
  a.interface_state = number_or<std::uint32_t>(j, "state", 1);
  a.connection_mode = number_or<std::uint32_t>(j, "connection_mode", 0);
  a.profile_name = profile_of(j);
  a.dot11_ssid = ssid_of(j);
  a.dot11_bssid = mac_of(j, "bssid");
  a.dot11_phy_type = number_or<std::uint32_t>(j, "phy_type", 7);
  a.wlan_signal_quality = number_or<std::uint32_t>(j, "signal_quality", 0);
  a.rx_rate = number_or<std::uint32_t>(j, "rx_rate_kbps", 0);
  a.tx_rate = number_or<std::uint32_t>(j, "tx_rate_kbps", 0);
  a.dot11_auth_algorithm = number_or<std::uint32_t>(j, "auth_algorithm", 7);
  a.dot11_cipher_algorithm = number_or<std::uint32_t>(j, "cipher_algorithm", 4);
  // Security is derived and never read: any auth algorithm other than 1 counts as secured, so the
  // default 7 gives true.
  a.security_enabled = a.dot11_auth_algorithm != 1;
  return a;
}

// "ies" becomes the information elements (none when missing). "secured" defaults to true and picks
// which filtered BSS-list call returns the entry.
ScriptedBss bss_of(const json& j) {
  ScriptedBss b;
  auto& e = b.item.entry;
  e.dot11_ssid = ssid_of(j);
  e.dot11_bssid = mac_of(j, "bssid");
  e.dot11_bss_type = number_or<std::uint32_t>(j, "bss_type", kDot11BssTypeInfrastructure);
  e.dot11_bss_phy_type = number_or<std::uint32_t>(j, "phy_type", 7);
  e.rssi = number_or<std::int32_t>(j, "rssi", -60);
  e.link_quality = number_or<std::uint32_t>(j, "link_quality", 80);
  e.ch_center_frequency = number_or<std::uint32_t>(j, "frequency_khz", 2437000);
  b.item.information_elements = hex_bytes(text_or(j, "ies"), "ies");
  b.secured = j.contains("secured") ? j["secured"].get<bool>() : true;
  return b;
}

WlanAvailableNetwork network_of(const json& j) {
  WlanAvailableNetwork n;
  n.profile_name = profile_of(j);
  n.dot11_ssid = ssid_of(j);
  n.number_of_bssids = number_or<std::uint32_t>(j, "bssids", 1);
  n.wlan_signal_quality = number_or<std::uint32_t>(j, "signal_quality", 80);
  n.dot11_default_auth_algorithm = number_or<std::uint32_t>(j, "auth_algorithm", 7);
  n.dot11_default_cipher_algorithm = number_or<std::uint32_t>(j, "cipher_algorithm", 4);
  // Same derivation as the connection record: only auth algorithm 1 gives an unsecured network.
  n.security_enabled = n.dot11_default_auth_algorithm != 1;
  n.flags = number_or<std::uint32_t>(j, "flags", 0);
  return n;
}

// The data block: raw hex, or one of the records built from its members.
std::vector<std::uint8_t> notification_data_of(const json& j) {
  // The first present member wins, in this order: raw "data", an "msm" record, a "connection"
  // record, then a bare number.
  if (j.contains("data")) return hex_bytes(text_or(j, "data"), "data");
  if (j.contains("msm")) {
    const json& m = j["msm"];
    WlanMsmNotificationData d;
    d.connection_mode = number_or<std::uint32_t>(m, "connection_mode", 0);
    d.profile_name = profile_of(m);
    d.dot11_ssid = ssid_of(m);
    d.dot11_mac_addr = mac_of(m, "bssid");
    d.security_enabled = true;
    d.wlan_reason_code = number_or<std::uint32_t>(m, "reason", 0);
    return d.to_bytes();
  }
  if (j.contains("connection")) {
    const json& c = j["connection"];
    WlanConnectionNotificationData d;
    d.connection_mode = number_or<std::uint32_t>(c, "connection_mode", 0);
    d.profile_name = profile_of(c);
    d.dot11_ssid = ssid_of(c);
    d.dot11_bss_type = kDot11BssTypeInfrastructure;
    d.security_enabled = true;
    d.wlan_reason_code = number_or<std::uint32_t>(c, "reason", 0);
    return encode_connection_notification(d);
  }
  // "reason_code" or "signal_quality" becomes four little-endian bytes, the shape first_word reads
  // back; for example, 0x01020304 gives {0x04, 0x03, 0x02, 0x01}.
  for (const char* key : {"reason_code", "signal_quality"}) {
    if (j.contains(key)) {
      const auto v = number_or<std::uint32_t>(j, key, 0);
      return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 24)};
    }
  }
  // With none of these members the block is empty, which the record treats as a null data pointer.
  return {};
}

// A missing member reads as an empty list, so the callers' loops run zero times. The static keeps
// the returned reference valid after the call.
const json& array_member(const json& j, const char* key) {
  static const json empty = json::array();
  if (!j.contains(key)) return empty;
  if (!j[key].is_array()) refuse(fmt::format("{}: not a list", key));
  return j[key];
}

WorldScript world_of(const json& root) {
  if (!root.is_object()) refuse("the fixture is not a JSON object");
  WorldScript w;
  w.open_handle = number_or<Win32Error>(root, "open_handle", kErrorSuccess);
  w.register_notification = number_or<Win32Error>(root, "register_notification", kErrorSuccess);
  w.power_registration = number_or<Win32Error>(root, "power_registration", kErrorSuccess);
  for (const auto& i : array_member(root, "interfaces")) {
    ScriptedInterface s;
    s.name = text_or(i, "name");
    // A name is required because notifications find their interface by name through find.
    if (s.name.empty()) refuse("interfaces: an interface without a name");
    s.index = number_or<std::uint32_t>(i, "index", 0);
    if (i.contains("connection")) s.connection = connection_of(i["connection"]);
    // channel stays empty unless given, so an absent channel stays distinct from channel 0.
    if (i.contains("channel")) s.channel = number_or<std::uint32_t>(i, "channel", 0);
    for (const auto& b : array_member(i, "bss")) s.bss.push_back(bss_of(b));
    for (const auto& n : array_member(i, "networks")) s.networks.push_back(network_of(n));
    if (i.contains("results")) {
      // Each key names a call and is stored as given without checking it against known call names;
      // each value must be an unsigned number.
      for (const auto& [call, code] : i["results"].items()) {
        if (!code.is_number_unsigned()) refuse(fmt::format("results.{}: not a result code", call));
        s.results[call] = code.get<Win32Error>();
      }
    }
    w.interfaces.push_back(std::move(s));
  }
  if (root.contains("reason_texts")) {
    for (const auto& [code, text] : root["reason_texts"].items()) {
      std::uint32_t number = 0;
      try {
        // JSON object keys are texts, so reason codes are written as decimal texts. stoul throws
        // when no digits lead, and that becomes a refusal naming the key.
        number = static_cast<std::uint32_t>(std::stoul(code));
      } catch (const std::exception&) {
        refuse(fmt::format("reason_texts: {} is not a reason code", code));
      }
      w.reason_texts[number] = units_of(text, "reason_texts");
    }
  }
  // Notifications without "interface" belong to the first interface. With no interfaces the name
  // is empty.
  const std::string first_interface = w.interfaces.empty() ? std::string() : w.interfaces.front().name;
  for (const auto& n : array_member(root, "notifications")) {
    ScriptedNotification s;
    // after_scan is true only when given as true; otherwise the delay counts from registration.
    s.after_scan = n.contains("after_scan") && n["after_scan"].get<bool>();
    s.after = std::chrono::milliseconds(number_or<std::int64_t>(n, "after_ms", 0));
    s.record.notification_source = number_or<std::uint32_t>(n, "source", 0);
    s.record.notification_code = number_or<std::uint32_t>(n, "code", 0);
    const std::string name = text_or(n, "interface", first_interface);
    const ScriptedInterface* known = w.find(name);
    // An unknown name is kept as given but gets index 0.
    s.record.interface_id = WlanInterfaceId{known ? known->index : 0, name};
    s.record.data = notification_data_of(n);
    w.notifications.push_back(std::move(s));
  }
  for (const auto& p : array_member(root, "power_events")) {
    w.power_events.push_back({std::chrono::milliseconds(number_or<std::int64_t>(p, "after_ms", 0)),
                              number_or<std::uint32_t>(p, "event_type", 0)});
  }
  return w;
}

}  // namespace

// Returns the code scripted for call, or otherwise when none is. The std::less<> comparator lets
// the string_view look up without building a string.
Win32Error ScriptedInterface::result(std::string_view call, Win32Error otherwise) const {
  const auto it = results.find(call);
  return it == results.end() ? otherwise : it->second;
}

// Linear search in fixture order, so the first of repeated names wins; nullptr when nothing
// matches.
const ScriptedInterface* WorldScript::find(std::string_view name) const {
  for (const auto& i : interfaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// Both json::parse syntax errors and refuse failures land in the catch, so this never throws for
// bad input.
std::expected<WorldScript, std::string> parse_world(std::string_view json_text) {
  try {
    return world_of(json::parse(json_text));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Invalid WLAN fixture: ") + e.what());
  }
}

}  // namespace pal::windows_wrappers::scripted
