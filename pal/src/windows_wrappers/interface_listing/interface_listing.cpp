/*
 * Gives the listing types their text forms. The IANA ifType is classified as Ethernet, Wi-Fi or
 * other, and addresses print in their usual notation. A ListingEntry renders as a debug struct
 * with its gateway nested inside.
 */
#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "runtime/src/utils/debug_text.hpp"

namespace pal::windows_wrappers {

// Only 6 and 71 are told apart. Every other number, for example 24, becomes Other and keeps its
// raw value, so name() prints "Other(24)".
InterfaceKind InterfaceKind::from_if_type(std::uint32_t if_type) {
  if (if_type == kIfTypeEthernet) return {InterfaceType::Ethernet, if_type};
  if (if_type == kIfTypeWifi) return {InterfaceType::Wifi, if_type};
  return {InterfaceType::Other, if_type};
}

std::string InterfaceKind::name() const {
  switch (type) {
    case InterfaceType::Ethernet: return "Ethernet";
    case InterfaceType::Wifi: return "Wifi";
    case InterfaceType::Other: break;
  }
  return fmt::format("Other({})", if_type);
}

std::string Ipv4Address::to_string() const { return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]); }

std::string Ipv6Address::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  // The buffer is zeroed first, so a failed conversion yields an empty string.
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::string debug_text(const ListingEntry& e) {
  namespace d = tarnwick::debug;
  const auto mac = [](const MacAddress& m) { return pal::debug_text(m); };
  // The gateway prints as none, or as some(GatewayRecord {...}) holding its MAC and both address
  // lists.
  std::string gateway = d::none();
  if (e.gateway) {
    gateway = d::some(d::Struct("GatewayRecord")
                          .field("mac_address", mac(e.gateway->mac_address))
                          .field("ipv4", d::list_of(e.gateway->ipv4, [](const Ipv4Address& a) { return a.to_string(); }))
                          .field("ipv6", d::list_of(e.gateway->ipv6, [](const Ipv6Address& a) { return a.to_string(); }))
                          .finish());
  }
  return d::Struct("ListingEntry")
      .field("index", std::to_string(e.index))
      .field("name", d::str(e.name))
      .field("friendly_name", d::optional_str(e.friendly_name))
      .field("interface_type", e.kind.name())
      .field("hardware_address", d::option(e.hardware_address, mac))
      .field("ipv4", d::list_of(e.ipv4, [](const Ipv4WithPrefix& a) { return fmt::format("{}/{}", a.address.to_string(), a.prefix_length); }))
      .field("gateway", gateway)
      .finish();
}

}  // namespace pal::windows_wrappers
