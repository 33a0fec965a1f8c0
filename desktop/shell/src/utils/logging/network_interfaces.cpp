/*
 * Builds one record per network interface and turns each into JSON. getifaddrs supplies every
 * interface's addresses, flags and hardware address, merged by name and kept in first-seen order.
 * Interfaces with no address are then added from the sys_class_net directory. Each record is then
 * filled from that directory's per-interface files, and only the interface carrying the IPv4
 * default route gets the gateway, its neighbour MAC and the resolv.conf name servers. The same
 * InterfaceSources paths are used throughout, so a fixture tree replaces every file read except
 * getifaddrs and if_nametoindex.
 */
#include "desktop/shell/src/utils/logging/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

namespace tarnwick_desktop::logging {
namespace fs = std::filesystem;
namespace {

// Only the first line is returned, without its newline; a file that cannot be opened or is empty
// gives none.
std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The first line is parsed as a signed 64-bit number, so a file reading "-1" gives none instead of
// a huge unsigned value; text after the number is ignored, so "1500 x" gives 1500.
template <class T>
std::optional<T> read_number(const fs::path& path) {
  auto line = read_line(path);
  if (!line) return std::nullopt;
  std::istringstream s(*line);
  long long v;
  if (!(s >> v) || v < 0) return std::nullopt;
  return static_cast<T>(v);
}

int prefix_length(const sockaddr* mask) {
  if (!mask) return 0;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int n = mask->sa_family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// Reads exactly six bytes and prints them as lowercase two-digit hex joined by colons, e.g.
// "0a:1b:2c:3d:4e:5f".
std::string mac_text(const std::uint8_t* bytes) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

struct DefaultRoute {
  std::string interface;
  std::string gateway;  // dotted IPv4
};

// The first line is a header and is skipped. The first row whose destination column is "00000000"
// is taken as the default route, and its gateway column is parsed as hex into an in_addr for
// inet_ntop. A missing file or no such row gives none.
std::optional<DefaultRoute> default_route(const fs::path& route_file) {
  std::ifstream in(route_file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string iface, dest, gw;
    // Rows with fewer than three columns are skipped as well as non-default routes.
    if (!(s >> iface >> dest >> gw) || dest != "00000000") continue;
    const auto raw = static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16));  // host byte order of the kernel
    in_addr addr{raw};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return DefaultRoute{iface, text};
  }
  return std::nullopt;
}

// Skips the header line and returns the fourth column of the first row whose first column equals
// `ip` exactly, as the file spells it; no match gives none.
std::optional<std::string> neighbour_mac(const fs::path& arp_file, const std::string& ip) {
  std::ifstream in(arp_file);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string addr, hw_type, flags, mac;
    if ((s >> addr >> hw_type >> flags >> mac) && addr == ip) return mac;
  }
  return std::nullopt;
}

// Every line whose first word is "nameserver" adds its second word, in file order and with
// duplicates kept; "# nameserver x" starts with "#" and so is ignored.
std::vector<std::string> name_servers(const fs::path& resolv_conf) {
  std::vector<std::string> out;
  std::ifstream in(resolv_conf);
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string word, addr;
    if ((s >> word >> addr) && word == "nameserver") out.push_back(addr);
  }
  return out;
}

}  // namespace

// The bridge flag is tested before the ARPHRD kind, so an Ethernet-kind bridge is "Bridge";
// `wireless` only matters for ARPHRD_ETHER.
std::optional<std::string> interface_type_name(std::uint32_t arphrd, bool wireless, bool bridge) {
  if (bridge) return "Bridge";
  switch (arphrd) {
    case ARPHRD_ETHER: return wireless ? "Wireless80211" : "Ethernet";
    case ARPHRD_LOOPBACK: return "Loopback";
    case ARPHRD_PPP: return "Ppp";
    case ARPHRD_SLIP: return "Slip";
    case ARPHRD_ATM: return "Atm";
    case ARPHRD_FDDI: return "Fddi";
    case ARPHRD_IEEE802_TR: return "TokenRing";
    case ARPHRD_IEEE1394: return "HighPerformanceSerialBus";
    case 280: return "Can";  // ARPHRD_CAN
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP: return "Wireless80211";
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE: return "Tunnel";
    default: return std::nullopt;
  }
}

// Matches the kernel's lowercase words exactly; any other text, "unknown" included, becomes
// "Unknown".
std::string oper_state_name(std::string_view s) {
  if (s == "up") return "Up";
  if (s == "down") return "Down";
  if (s == "lowerlayerdown") return "LowerLayerDown";
  if (s == "testing") return "Testing";
  if (s == "dormant") return "Dormant";
  if (s == "notpresent") return "NotPresent";
  return "Unknown";
}

std::vector<NetworkInterface> list_interfaces(const InterfaceSources& sources) {
  std::map<std::string, NetworkInterface> by_name;
  std::vector<std::string> order;
  // The first sight of a name creates its record and appends the name to `order`, so output
  // follows getifaddrs order first, then directory order for names not yet seen.
  auto slot = [&](const std::string& name) -> NetworkInterface& {
    auto [it, fresh] = by_name.try_emplace(name);
    if (fresh) {
      order.push_back(name);
      it->second.name = name;
    }
    return it->second;
  };
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // getifaddrs gives one entry per address, so one interface appears several times and its
    // addresses accumulate in one record; flags are overwritten by each entry.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      NetworkInterface& i = slot(a->ifa_name);
      i.flags = a->ifa_flags;
      // An entry without an address still registers the interface and its flags.
      if (!a->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN];
      if (a->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        i.ipv4.push_back(fmt::format("{}/{}", text, prefix_length(a->ifa_netmask)));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        i.ipv6.push_back(fmt::format("{}/{}", text, prefix_length(a->ifa_netmask)));
        i.ipv6_scope_ids.push_back(v6->sin6_scope_id);
      } else if (a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
        // Only six-byte hardware addresses are kept; other lengths leave mac_addr empty.
        if (ll->sll_halen == 6) i.mac_addr = mac_text(ll->sll_addr);
      }
    }
    freeifaddrs(list);
  }
  // Interfaces without any address still show in /sys/class/net.
  std::error_code ec;
  // The error_code overload makes a missing directory give no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(sources.sys_class_net, ec)) slot(entry.path().filename().string());

  const auto route = default_route(sources.proc_net_route);
  const auto dns = name_servers(sources.resolv_conf);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::vector<NetworkInterface> out;
  for (const auto& name : order) {
    // Copies the record, so by_name is left unchanged.
    NetworkInterface i = by_name[name];
    const fs::path sys = sources.sys_class_net / name;
    // if_nametoindex gives 0 for an unknown name; a readable ifindex file then overrides it.
    i.index = if_nametoindex(name.c_str());
    if (auto ifindex = read_number<std::uint32_t>(sys / "ifindex")) i.index = *ifindex;
    i.friendly_name = name;
    // A missing type file gives 0, which no case names, so if_type becomes none.
    const std::uint32_t arphrd = read_number<std::uint32_t>(sys / "type").value_or(0);
    i.if_type = interface_type_name(arphrd, fs::exists(sys / "wireless") || fs::exists(sys / "phy80211"),
                                    fs::exists(sys / "bridge"));
    // Set for every interface; only the JSON output uses it, when if_type is none.
    i.unknown_type = arphrd;
    if (auto state = read_line(sys / "operstate")) i.oper_state = oper_state_name(*state);
    if (auto speed = read_number<std::uint64_t>(sys / "speed")) {
      // e.g. a speed file of 1000 gives 1,000,000,000; receive speed copies transmit speed.
      i.transmit_speed = *speed * 1000000;  // the kernel gives Mbit/s
      i.receive_speed = i.transmit_speed;
    }
    i.mtu = read_number<std::uint32_t>(sys / "mtu");
    auto rx = read_number<std::uint64_t>(sys / "statistics" / "rx_bytes");
    auto tx = read_number<std::uint64_t>(sys / "statistics" / "tx_bytes");
    // Both counters must be readable. All interfaces share one `now`, split into whole seconds and
    // the remainder below a second, counted in system_clock ticks.
    if (rx && tx) {
      i.stats = InterfaceStats{*rx, *tx, std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                               static_cast<std::uint32_t>((now % std::chrono::seconds(1)).count())};
    }
    // Interface names are unique, so at most one record matches. Without an ARP entry for the
    // gateway, its MAC becomes "00:00:00:00:00:00", and gateway IPv6 stays empty.
    if (route && route->interface == name) {
      i.is_default = true;
      InterfaceGateway gw;
      gw.mac_addr = neighbour_mac(sources.proc_net_arp, route->gateway).value_or("00:00:00:00:00:00");
      gw.ipv4.push_back(route->gateway);
      i.gateway = std::move(gw);
      i.dns_servers = dns;
    }
    out.push_back(std::move(i));
  }
  return out;
}

// Returns a copy of the first record marked default; list_interfaces marks at most one.
std::optional<NetworkInterface> default_interface(const std::vector<NetworkInterface>& all) {
  for (const auto& i : all) {
    if (i.is_default) return i;
  }
  return std::nullopt;
}

// Optional members become null; an unnamed if_type becomes an object, e.g. type 0 gives
// {"UnknownWithValue": 0}.
tarnwick::json::Value to_json_value(const NetworkInterface& i) {
  using tarnwick::json::Value;
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); };
  Value out = Value::object();
  out["index"] = i.index;
  out["name"] = i.name;
  out["friendly_name"] = text_or_null(i.friendly_name);
  out["description"] = text_or_null(i.description);
  out["if_type"] = i.if_type ? Value(*i.if_type) : Value({{"UnknownWithValue", i.unknown_type}});
  out["mac_addr"] = text_or_null(i.mac_addr);
  out["ipv4"] = i.ipv4;
  out["ipv6"] = i.ipv6;
  out["ipv6_scope_ids"] = i.ipv6_scope_ids;
  out["flags"] = i.flags;
  out["oper_state"] = i.oper_state;
  out["transmit_speed"] = i.transmit_speed ? Value(*i.transmit_speed) : Value(nullptr);
  out["receive_speed"] = i.receive_speed ? Value(*i.receive_speed) : Value(nullptr);
  if (i.stats) {
    out["stats"] = Value{{"rx_bytes", i.stats->rx_bytes},
                         {"tx_bytes", i.stats->tx_bytes},
                         {"timestamp", {{"secs_since_epoch", i.stats->secs_since_epoch},
                                        {"nanos_since_epoch", i.stats->nanos_since_epoch}}}};
  } else {
    out["stats"] = nullptr;
  }
  if (i.gateway) {
    out["gateway"] = Value{{"mac_addr", i.gateway->mac_addr}, {"ipv4", i.gateway->ipv4}, {"ipv6", i.gateway->ipv6}};
  } else {
    out["gateway"] = nullptr;
  }
  out["dns_servers"] = i.dns_servers;
  out["mtu"] = i.mtu ? Value(*i.mtu) : Value(nullptr);
  out["default"] = i.is_default;
  return out;
}

}  // namespace tarnwick_desktop::logging
