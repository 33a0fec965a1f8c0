// The connected interface: the one adapter through which the machine is considered on a network,
// the starting point of every per-interface fact. Nothing is cached: each call lists anew.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"
#include "rpc/src/messages.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace pal::network_interface {

using windows_wrappers::InterfaceKind;
using windows_wrappers::InterfaceType;
using windows_wrappers::Ipv4Address;

struct NetworkInterface {
  std::string name;
  std::string friendly_name;
  InterfaceKind interface_type;
  std::optional<Ipv4Address> ip_address;
  MacAddress mac_address;
  std::uint32_t index = 0;
  std::optional<Ipv4Address> gateway_ip_address;
  std::optional<MacAddress> gateway_mac_address;

  // `mac_override` is the hardware-address override when set (the empty text included).
  static std::expected<NetworkInterface, tarnwick::TarnwickError> from_listing_entry(
      windows_wrappers::ListingEntry entry, const std::optional<std::string>& mac_override);
  bool operator==(const NetworkInterface&) const = default;
};

// `NetworkInterface { name: "eth0", friendly_name: "eth0", interface_type: Ethernet, .. }`
std::string debug_text(const NetworkInterface& interface);
// The same over several lines, each field on its own line indented by four blanks.
std::string pretty_debug_text(const NetworkInterface& interface);

// A hardware address in text: twelve hex digits, or six groups separated by ':' or '-'.
std::expected<MacAddress, tarnwick::TarnwickError::MacParseFailure> parse_mac_address(std::string_view text);

// Among the adapters with a resolved gateway: the first Ethernet one, else the first Wi-Fi one.
std::expected<std::optional<NetworkInterface>, tarnwick::TarnwickError> get_connected_network_interface(
    const windows_wrappers::InterfaceListing& listing, const std::optional<std::string>& mac_override);

std::expected<tarnwick::NetworkInterface, tarnwick::TarnwickError> network_interface_to_rpc(NetworkInterface interface);

}  // namespace pal::network_interface
