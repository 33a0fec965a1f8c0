/*
 * Turns adapter listings into the IPv4 DNS servers reported beside the gateway.
 * ResolvConfDnsSource parses the nameserver lines of the resolver file into one adapter, and falls
 * back to the upstream file when only loopback stubs are listed. FixtureDnsSource replays a fixed
 * answer. get_dns_servers walks whichever source it is given and returns the IPv4 servers of the
 * first adapter that is up and has any.
 */
#include "pal/src/windows_wrappers/dns_servers/dns_servers.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/src/utils/log.hpp"

namespace pal::windows_wrappers {
namespace {

constexpr std::string_view kTarget = "pal::windows_wrappers::windows_api::frameworks::connected_network";

// Reads every "nameserver <address>" line and skips other keywords and unparsable addresses.
// readable reports whether the file opened, so an empty result can be told apart from a missing
// file.
std::vector<DnsServerAddress> read_nameservers(const std::string& path, bool& readable) {
  std::vector<DnsServerAddress> out;
  std::ifstream in(path);
  readable = static_cast<bool>(in);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, address;
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    // A zone suffix is dropped before parsing: "fe80::1%eth0" becomes "fe80::1" and is stored as a
    // 16-byte IPv6 entry.
    if (auto percent = address.find('%'); percent != std::string::npos) address.resize(percent);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      out.push_back({kAfInet, {bytes, bytes + 4}});
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
      out.push_back({kAfInet6, {bytes, bytes + 16}});
    }
  }
  return out;
}

// Only called on entries from read_nameservers, so an IPv6 entry here always has 16 bytes to
// compare.
bool is_local_stub(const DnsServerAddress& a) {
  if (a.family == kAfInet) return a.bytes[0] == 127;
  static const std::uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), loopback6, 16) == 0;
}

}  // namespace

std::expected<std::vector<DnsAdapter>, DnsListingFailure> ResolvConfDnsSource::adapters() const {
  bool readable = false;
  auto servers = read_nameservers(resolv_conf_, readable);
  std::string description = resolv_conf_;
  if (!servers.empty() && std::ranges::all_of(servers, is_local_stub)) {
    bool upstream_readable = false;
    auto upstream = read_nameservers(upstream_conf_, upstream_readable);
    if (!upstream.empty()) {
      servers = std::move(upstream);
      description = upstream_conf_;
    }
  }
  // An unreadable resolver file gives no adapters at all, which get_dns_servers then reports as no
  // interfaces being up.
  if (!readable) return std::vector<DnsAdapter>{};
  DnsAdapter adapter;
  adapter.description = description;
  for (auto& s : servers) adapter.dns_servers.emplace_back(std::move(s));
  return std::vector<DnsAdapter>{std::move(adapter)};
}

std::expected<std::vector<Ipv4Address>, std::string> get_dns_servers(const DnsAdapterSource& source) {
  auto adapters = source.adapters();
  if (!adapters) {
    // The two texts differ only in whether the listing failed again after its buffer was resized.
    if (adapters.error().size_after_resize)
      return std::unexpected(fmt::format("GetAdaptersAddresses failed after resizing buffer to {} with error code: {}",
                                         *adapters.error().size_after_resize, adapters.error().code));
    return std::unexpected(fmt::format("GetAdaptersAddresses failed with error code: {}", adapters.error().code));
  }
  bool ipv6_only_seen = false;
  for (const DnsAdapter& adapter : *adapters) {
    tarnwick::log::debug(kTarget, "Checking dns servers for adapter " + adapter.description);
    if (adapter.oper_status != kIfOperStatusUp || adapter.dns_servers.empty()) continue;
    std::vector<Ipv4Address> servers;
    for (const auto& entry : adapter.dns_servers) {
      if (!entry) {
        tarnwick::log::debug(kTarget, "Socket address for DNS server for interface " + adapter.description + " was null");
        continue;
      }
      if (entry->family == kAfInet && entry->bytes.size() == 4) {
        Ipv4Address a;
        std::memcpy(a.bytes.data(), entry->bytes.data(), 4);
        servers.push_back(a);
      } else {
        if (entry->family == kAfInet6) ipv6_only_seen = true;
        tarnwick::log::debug(kTarget, fmt::format("Address family of adapter dns server was not AF_INET but {}", entry->family));
      }
    }
    // The first adapter that yields any IPv4 server wins, and later adapters are not inspected.
    if (!servers.empty()) return servers;
  }
  if (ipv6_only_seen) {
    // A network served by IPv6 resolvers only is still a network: report it without servers.
    tarnwick::log::warn(kTarget, "Only IPv6 DNS servers are configured; reporting no IPv4 DNS servers");
    return std::vector<Ipv4Address>{};
  }
  // Reached when no adapter is up with a usable server, including when the adapter list is empty.
  return std::unexpected(std::string("No interfaces are reported as up."));
}

}  // namespace pal::windows_wrappers
