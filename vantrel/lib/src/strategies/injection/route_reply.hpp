// The route query in bytes: the RTM_GETROUTE request for one destination through one interface, and
// the kernel's answer read back into the next hop. The socket that carries them is elsewhere.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

// Why no next hop could be found.
struct RouteError {
  enum class Kind { InterfaceNotFound, LookupFailed };
  Kind kind = Kind::LookupFailed;
  std::string text;  // the interface name asked for, or what failed

  static RouteError interface_not_found(std::string name) { return {Kind::InterfaceNotFound, std::move(name)}; }
  static RouteError lookup_failed(std::string text) { return {Kind::LookupFailed, std::move(text)}; }
  // "RTM_GETROUTE failed with error: " + the system text of errno `code` + " (os error N)"
  static RouteError lookup_errno(int code);
  std::string display() const;  // "interface not found: eth9", "lookup failed: ..."
  bool operator==(const RouteError&) const = default;
};

namespace injection {

// The parts of an RTM_NEWROUTE answer a trace reads.
struct RouteReply {
  std::uint8_t family = 0;  // AF_INET or AF_INET6
  std::uint8_t type = 0;    // rtm_type: RTN_UNICAST, RTN_LOCAL, RTN_BLACKHOLE, ...
  // The gateway (RTA_GATEWAY, or RTA_VIA of either family); absent when the route has none, when it
  // is the unspecified address (0.0.0.0 or ::: the destination is on the link) and for a via of
  // another family.
  std::optional<IpAddress> gateway;
  std::optional<std::uint32_t> oif;      // RTA_OIF
  std::optional<IpAddress> preferred_source;  // RTA_PREFSRC
  bool operator==(const RouteReply&) const = default;
};

// One netlink message: RTM_GETROUTE with NLM_F_REQUEST, rtm_family of `destination`, a host-length
// RTA_DST and RTA_OIF; RTM_F_FIB_MATCH in rtm_flags when `fib_match` (the kernel then answers with
// the matching table entry, or an error when the interface has none).
std::vector<std::uint8_t> build_route_request(const IpAddress& destination, std::uint32_t oif, bool fib_match,
                                              std::uint32_t seq);

// The answer to request `seq` in one datagram read from the socket. An NLMSG_ERROR with an error
// code gives LookupFailed "RTM_GETROUTE failed with error: <system text> (os error N)"; a datagram
// that is cut short or holds no answer to `seq` gives the same with EBADMSG.
std::expected<RouteReply, RouteError> parse_route_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq);

}  // namespace injection
}  // namespace vantrel
