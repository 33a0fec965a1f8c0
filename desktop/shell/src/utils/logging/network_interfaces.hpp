// The machine's network interfaces as the debug context lists them, read from getifaddrs,
// /sys/class/net and the kernel's IPv4 route and neighbour tables; Linux interface kinds are
// mapped onto the interface-type names support expects ("Ethernet", "Wireless80211", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/json_value.hpp"

namespace tarnwick_desktop::logging {

struct InterfaceStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::int64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
};

struct InterfaceGateway {
  std::string mac_addr;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

struct NetworkInterface {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  // A type name, or none with the numeric kind in unknown_type.
  std::optional<std::string> if_type;
  std::uint32_t unknown_type = 0;
  std::optional<std::string> mac_addr;  // "aa:bb:cc:dd:ee:ff"
  std::vector<std::string> ipv4;        // "a.b.c.d/len"
  std::vector<std::string> ipv6;        // "addr/len"
  std::vector<std::uint32_t> ipv6_scope_ids;
  std::uint32_t flags = 0;
  std::string oper_state = "Unknown";
  std::optional<std::uint64_t> transmit_speed;  // bits per second
  std::optional<std::uint64_t> receive_speed;
  std::optional<InterfaceStats> stats;
  std::optional<InterfaceGateway> gateway;
  std::vector<std::string> dns_servers;
  std::optional<std::uint32_t> mtu;
  bool is_default = false;
};

// Where the lister reads; tests point it at a fixture tree.
struct InterfaceSources {
  std::filesystem::path sys_class_net = "/sys/class/net";
  std::filesystem::path proc_net_route = "/proc/net/route";
  std::filesystem::path proc_net_arp = "/proc/net/arp";
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

// The interface type of a /sys/class/net entry: its ARPHRD number and whether it is wireless or a
// bridge. Returns the name, or none for a kind without one.
std::optional<std::string> interface_type_name(std::uint32_t arphrd, bool wireless, bool bridge);
// "Up", "Down", ... from the operstate text.
std::string oper_state_name(std::string_view operstate);

std::vector<NetworkInterface> list_interfaces(const InterfaceSources& sources = {});
// The interface of the IPv4 default route, if any.
std::optional<NetworkInterface> default_interface(const std::vector<NetworkInterface>& all);

tarnwick::json::Value to_json_value(const NetworkInterface& interface);

}  // namespace tarnwick_desktop::logging
