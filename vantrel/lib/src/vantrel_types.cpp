/*
 * Converts addresses to and from text and maps the protocol and strategy enums to their names.
 * IPv4 output and all IP parsing go through inet_ntop and inet_pton, while IPv6 output is built
 * here from eight 16-bit groups; parse_mac reads hex itself so it can report which rule a string
 * broke.
 */
#include "vantrel/lib/src/vantrel_types.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace vantrel {

std::string ip_text(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!ip.v6) {
    inet_ntop(AF_INET, ip.bytes.data(), buf, sizeof buf);
    return buf;
  }
  std::array<std::uint16_t, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  // Mapped means groups 0 to 4 are zero and group 5 is 0xffff; bytes 12 to 15 are then printed in
  // dotted decimal.
  if (mapped && groups[5] == 0xffff) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
    return buf;
  }
  // The first longest run of two or more zero groups becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of two equal runs, and a lone zero group stays, e.g. groups
    // 2001,db8,0,1,0,0,0,1 print as 2001:db8:0:1::1.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // A separator is added only between groups, since "::" already ends in a colon; all-zero input
    // prints as just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    char g[8];
    std::snprintf(g, sizeof g, "%x", groups[i]);
    out += g;
  }
  return out;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  // An embedded NUL would end the c_str() inet_pton sees early, so such text is rejected outright.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string mac_text(const MacAddress& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::expected<MacAddress, std::string> parse_mac(std::string_view text) {
  MacAddress mac{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(':', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Checked on entry to each component, so a seventh one fails as too many even when it is
    // malformed.
    if (count == 6) return std::unexpected("Too many components in a MAC address string");
    std::string_view digits = part;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("Invalid component in a MAC address string");
    unsigned value = 0;
    for (char c : digits) {
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return std::unexpected("Invalid component in a MAC address string");
      value = value * 16 + static_cast<unsigned>(v);
      // Checked after every digit, so a zero-padded part such as 000ff passes as 255 while 100
      // fails at 256.
      if (value > 255) return std::unexpected("Invalid component in a MAC address string");
    }
    mac[count++] = static_cast<std::uint8_t>(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count < 6) return std::unexpected("Too few components in a MAC address string");
  return mac;
}

// Both index the name arrays by enumerator value, so the arrays must keep the order of the enums.
std::string_view protocol_name(VantrelProtocol p) { return kProtocolNames[static_cast<std::size_t>(p)]; }
std::string_view strategy_name(VantrelStrategy s) { return kStrategyNames[static_cast<std::size_t>(s)]; }

}  // namespace vantrel
