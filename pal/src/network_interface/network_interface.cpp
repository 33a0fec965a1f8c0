/*
 * Turns the platform's interface listing into the one connected interface and then into its RPC
 * message. get_connected_network_interface keeps only adapters whose gateway has an address and a
 * hardware address, picks one by type, and hands that entry to
 * NetworkInterface::from_listing_entry. from_listing_entry takes the hardware address from the
 * override, read with parse_mac_address, or else from the listing. network_interface_to_rpc maps
 * the record to the wire message, and debug_text and pretty_debug_text render one shared field
 * list. No state is kept between calls.
 */
#include "pal/src/network_interface/network_interface.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::network_interface {
namespace {

// Log target of the trace line that names the chosen entry, or None.
constexpr std::string_view kTarget = "pal::network_interface";

// Value of one hex digit in either case, 0 to 15; -1 for anything else, which callers read as a
// failed digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly two hex digits to one byte, high digit first: "3f" gives 3*16+15 = 63. Any other length,
// an empty group included, fails.
std::optional<std::uint8_t> hex_byte(std::string_view pair) {
  if (pair.size() != 2) return std::nullopt;
  const int hi = hex_value(pair[0]), lo = hex_value(pair[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

// An entry counts only when its gateway has at least one IPv4 or IPv6 address and a hardware
// address other than a default-constructed MacAddress.
bool has_resolved_gateway(const windows_wrappers::ListingEntry& e) {
  return e.gateway && (!e.gateway->ipv4.empty() || !e.gateway->ipv6.empty()) && e.gateway->mac_address != MacAddress{};
}

// Both renderings use this one ordered list, so the single-line and multi-line forms show the same
// eight fields in the same order.
std::vector<std::pair<std::string, std::string>> fields(const NetworkInterface& i) {
  namespace d = tarnwick::debug;
  const auto ip = [](const Ipv4Address& a) { return a.to_string(); };
  const auto mac = [](const MacAddress& m) { return pal::debug_text(m); };
  return {{"name", d::str(i.name)},
          {"friendly_name", d::str(i.friendly_name)},
          {"interface_type", i.interface_type.name()},
          {"ip_address", d::option(i.ip_address, ip)},
          {"mac_address", mac(i.mac_address)},
          {"index", std::to_string(i.index)},
          {"gateway_ip_address", d::option(i.gateway_ip_address, ip)},
          {"gateway_mac_address", d::option(i.gateway_mac_address, mac)}};
}

}  // namespace

std::expected<MacAddress, tarnwick::TarnwickError::MacParseFailure> parse_mac_address(std::string_view text) {
  using Failure = tarnwick::TarnwickError::MacParseFailure;
  // A byte above 0x7F ends parsing with InvalidLength before the length is checked, so non-ASCII
  // text never reaches the digit checks.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    return std::unexpected(Failure::InvalidLength);
  MacAddress mac;
  // Bare form: six consecutive pairs, so "001A2B3C4D5E" gives 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E.
  if (text.size() == 12) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto b = hex_byte(text.substr(i * 2, 2));
      if (!b) return std::unexpected(Failure::InvalidDigit);
      mac.bytes[i] = *b;
    }
    return mac;
  }
  // Separated form: 6 groups of 2 digits plus 5 separators make 17 characters. ':' and '-' may be
  // mixed, as in "00:1a-2B:3c:4d:5e", and a group of any other length fails in hex_byte.
  if (text.size() == 17) {
    std::size_t group = 0, start = 0;
    while (group < 6) {
      std::size_t end = start;
      while (end < text.size() && text[end] != ':' && text[end] != '-') ++end;
      auto b = hex_byte(text.substr(start, end - start));
      if (!b) return std::unexpected(Failure::InvalidDigit);
      mac.bytes[group++] = *b;
      // The text ran out before the sixth group was read.
      if (end >= text.size() && group < 6) return std::unexpected(Failure::InvalidDigit);
      start = end + 1;
    }
    return mac;
  }
  // Any other length, the empty text included, gives InvalidLength.
  return std::unexpected(Failure::InvalidLength);
}

std::expected<NetworkInterface, tarnwick::TarnwickError> NetworkInterface::from_listing_entry(
    windows_wrappers::ListingEntry entry, const std::optional<std::string>& mac_override) {
  NetworkInterface out;
  // The override wins whenever it is set. Empty text then fails to parse instead of falling back
  // to the listing's address.
  if (mac_override) {
    auto parsed = parse_mac_address(*mac_override);
    if (!parsed) return std::unexpected(tarnwick::TarnwickError::mac_address_parsing_error(parsed.error()));
    out.mac_address = *parsed;
  } else if (entry.hardware_address) {
    out.mac_address = *entry.hardware_address;
  } else {
    return std::unexpected(tarnwick::TarnwickError::mac_address_retrieve_error());
  }
  // This must run before name is moved out on the next line, since the fallback copies name.
  out.friendly_name = entry.friendly_name.value_or(entry.name);
  out.name = std::move(entry.name);
  out.interface_type = entry.kind;
  // Only the first IPv4 address of the adapter, and of its gateway, is kept. A gateway with only
  // IPv6 addresses leaves gateway_ip_address unset.
  if (!entry.ipv4.empty()) out.ip_address = entry.ipv4.front().address;
  out.index = entry.index;
  if (entry.gateway) {
    if (!entry.gateway->ipv4.empty()) out.gateway_ip_address = entry.gateway->ipv4.front();
    out.gateway_mac_address = entry.gateway->mac_address;
  }
  return out;
}

std::string debug_text(const NetworkInterface& i) {
  tarnwick::debug::Struct s("NetworkInterface");
  for (const auto& [name, value] : fields(i)) s.field(name, value);
  return s.finish();
}

std::string pretty_debug_text(const NetworkInterface& i) {
  std::string out = "NetworkInterface {\n";
  for (const auto& [name, value] : fields(i)) out += "    " + name + ": " + value + ",\n";
  return out + "}";
}

std::expected<std::optional<NetworkInterface>, tarnwick::TarnwickError> get_connected_network_interface(
    const windows_wrappers::InterfaceListing& listing, const std::optional<std::string>& mac_override) {
  std::vector<windows_wrappers::ListingEntry> entries = listing.list();
  // Only adapters with a resolved gateway stay candidates. Listing order then decides between
  // adapters of the same type.
  std::erase_if(entries, [](const auto& e) { return !has_resolved_gateway(e); });
  auto chosen = std::ranges::find_if(entries, [](const auto& e) { return e.kind.type == InterfaceType::Ethernet; });
  if (chosen == entries.end())
    chosen = std::ranges::find_if(entries, [](const auto& e) { return e.kind.type == InterfaceType::Wifi; });
  tarnwick::log::trace(kTarget, "Connected interface: " +
                                    (chosen == entries.end() ? std::string("None") : windows_wrappers::debug_text(*chosen)));
  // Finding no candidate is not an error: the caller gets an empty optional. A failure to settle
  // the hardware address is passed up instead.
  if (chosen == entries.end()) return std::optional<NetworkInterface>{};
  auto built = NetworkInterface::from_listing_entry(std::move(*chosen), mac_override);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::optional<NetworkInterface>{std::move(*built)};
}

std::expected<tarnwick::NetworkInterface, tarnwick::TarnwickError> network_interface_to_rpc(NetworkInterface i) {
  tarnwick::NetworkInterface out;
  // Other interface types have no wire name and fail the conversion.
  switch (i.interface_type.type) {
    case InterfaceType::Ethernet: out.set_interface_type("ethernet"); break;
    case InterfaceType::Wifi: out.set_interface_type("wifi"); break;
    case InterfaceType::Other:
      return std::unexpected(tarnwick::TarnwickError::network_interface_error("Unknown interface type: " + i.interface_type.name()));
  }
  // Only the type, IP, hardware address, name and friendly name reach the message; the index and
  // gateway fields are not set.
  if (i.ip_address) out.set_ip_address(i.ip_address->to_string());
  out.set_mac_address(i.mac_address.to_string());
  out.set_name(std::move(i.name));
  out.set_friendly_name(std::move(i.friendly_name));
  return out;
}

}  // namespace pal::network_interface
