// The route query's bytes: the request as the kernel reads it, and answers with a gateway, without
// one, with the unspecified address as gateway, and errors.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vantrel/lib/src/strategies/injection/route_reply.hpp"
#include "vantrel/lib/tests/unit/support.hpp"

namespace vantrel::route_reply_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using injection::build_route_request;
using injection::parse_route_reply;
using injection::RouteReply;
using testing::hex;
using testing::ip;
using testing::to_hex;

// Copies the raw bytes of v, in host order, onto the end of out.
template <class T>
void append(std::vector<std::uint8_t>& out, const T& v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// rta_len counts the 4-byte header and the data but not padding, so a 4-byte IPv4 gateway gives 8.
// RTA_ALIGN then pads the data with zeros to a multiple of 4.
void attribute(Bytes& out, std::uint16_t type, const Bytes& data) {
  rtattr a{static_cast<unsigned short>(RTA_LENGTH(data.size())), type};
  append(out, a);
  const std::size_t at = out.size();
  out.resize(RTA_ALIGN(at + data.size()), 0);
  std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Returns four bytes for IPv4 and sixteen for IPv6, the address attribute sizes.
Bytes address(const char* text) {
  const IpAddress a = ip(text);
  return Bytes(a.bytes.begin(), a.bytes.begin() + (a.v6 ? 16 : 4));
}

Bytes u32(std::uint32_t v) {
  Bytes b;
  append(b, v);
  return b;
}

// One netlink message of `type` with `body`, padded to alignment.
Bytes message(std::uint16_t type, std::uint32_t seq, const Bytes& body) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  Bytes out;
  append(out, h);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(NLMSG_ALIGN(out.size()), 0);
  return out;
}

// Builds an RTM_NEWROUTE answer with a full-length prefix (32 or 128) in the main table. seq
// defaults to 7, the number the tests pass to parse_route_reply, so any other value marks an
// answer to another request.
Bytes route(std::uint8_t family, std::uint8_t type, const std::vector<std::pair<std::uint16_t, Bytes>>& attrs,
            std::uint32_t seq = 7) {
  rtmsg r{};
  r.rtm_family = family;
  r.rtm_dst_len = family == AF_INET ? 32 : 128;
  r.rtm_table = RT_TABLE_MAIN;
  r.rtm_type = type;
  Bytes body;
  append(body, r);
  for (const auto& [t, data] : attrs) attribute(body, t, data);
  return message(RTM_NEWROUTE, seq, body);
}

// An NLMSG_ERROR body is the negated errno followed by the request's header, left zero here. Code
// 0 makes it an acknowledgement.
Bytes error_message(int code, std::uint32_t seq = 7) {
  Bytes body;
  append(body, -code);
  append(body, nlmsghdr{});
  return message(NLMSG_ERROR, seq, body);
}

// Writes the address family as a 16-bit host-order value, followed by the raw address.
Bytes via(std::uint16_t family, const Bytes& addr) {
  Bytes b;
  append(b, family);
  b.insert(b.end(), addr.begin(), addr.end());
  return b;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The IPv4 request is 44 bytes. It starts with a 16-byte header: type 0x1a (RTM_GETROUTE), flags 1
// (NLM_F_REQUEST) and seq 7. A 12-byte rtmsg follows with family 2 and prefix 32, then RTA_DST and
// RTA_OIF of 8 bytes each. The rtmsg flags word 0x2000 is set only when fib_match is true.
TEST(RouteRequest, Bytes) {
  // Little-endian host order, as netlink carries it on this machine.
  EXPECT_EQ(to_hex(build_route_request(ip("192.0.2.1"), 2, true, 7)),
            to_hex(hex("2c 00 00 00 1a 00 01 00 07 00 00 00 00 00 00 00"
                       "02 20 00 00 00 00 00 00 00 20 00 00"
                       "08 00 01 00 c0 00 02 01"
                       "08 00 04 00 02 00 00 00")));
  // For IPv6 the request is 0x38 = 56 bytes, with family 10, prefix 128 and a 20-byte RTA_DST
  // holding the 16-byte address. Interface 3 and seq 9 take the places of 2 and 7.
  EXPECT_EQ(to_hex(build_route_request(ip("2001:db8::1"), 3, false, 9)),
            to_hex(hex("38 00 00 00 1a 00 01 00 09 00 00 00 00 00 00 00"
                       "0a 80 00 00 00 00 00 00 00 00 00 00"
                       "14 00 01 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"
                       "08 00 04 00 03 00 00 00")));
}

// Each row must parse, giving a gateway or none, and the interface index. A gateway of all zeros
// counts as none. RTA_VIA naming an IPv6 neighbour gives an IPv6 gateway even on an IPv4 route,
// while an AF_PACKET one gives none. A gateway shorter than the family's address is none. The
// message with seq 6 is skipped in favour of seq 7.
TEST(RouteReply, Table) {
  const IpAddress gw4 = ip("192.0.2.1");
  const IpAddress gw6 = ip("fe80::1");
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<IpAddress> gateway;
    std::optional<std::uint32_t> oif;
  } cases[] = {
      {"IPv4 with a gateway",
       route(AF_INET, RTN_UNICAST, {{RTA_DST, address("198.51.100.7")}, {RTA_OIF, u32(3)}, {RTA_GATEWAY, address("192.0.2.1")},
                                    {RTA_PREFSRC, address("192.0.2.10")}}),
       gw4, 3},
      {"IPv4 on the link", route(AF_INET, RTN_UNICAST, {{RTA_DST, address("192.0.2.9")}, {RTA_OIF, u32(3)}}),
       std::nullopt, 3},
      {"IPv4 gateway 0.0.0.0 is none",
       route(AF_INET, RTN_UNICAST, {{RTA_OIF, u32(3)}, {RTA_GATEWAY, address("0.0.0.0")}}), std::nullopt, 3},
      {"IPv6 with a gateway", route(AF_INET6, RTN_UNICAST, {{RTA_GATEWAY, address("fe80::1")}, {RTA_OIF, u32(4)}}),
       gw6, 4},
      {"IPv6 gateway :: is none", route(AF_INET6, RTN_UNICAST, {{RTA_GATEWAY, address("::")}, {RTA_OIF, u32(4)}}),
       std::nullopt, 4},
      {"IPv4 via an IPv6 neighbour",
       route(AF_INET, RTN_UNICAST, {{RTA_VIA, via(AF_INET6, address("fe80::1"))}, {RTA_OIF, u32(5)}}), gw6, 5},
      {"via of another family is none",
       route(AF_INET, RTN_UNICAST, {{RTA_VIA, via(AF_PACKET, Bytes(6, 1))}, {RTA_OIF, u32(5)}}), std::nullopt, 5},
      {"a short gateway attribute is none",
       route(AF_INET6, RTN_UNICAST, {{RTA_GATEWAY, Bytes(4, 1)}, {RTA_OIF, u32(4)}}), std::nullopt, 4},
      {"an answer to another request first",
       cat(route(AF_INET, RTN_UNICAST, {{RTA_GATEWAY, address("10.9.9.9")}}, 6),
           route(AF_INET, RTN_UNICAST, {{RTA_GATEWAY, address("192.0.2.1")}, {RTA_OIF, u32(2)}})),
       gw4, 2},
  };
  for (const auto& c : cases) {
    auto r = parse_route_reply(c.datagram, 7);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->gateway, c.gateway) << c.name;
    EXPECT_EQ(r->oif, c.oif) << c.name;
    EXPECT_EQ(r->type, RTN_UNICAST) << c.name;
  }
  // Family and preferred source come from the first row's rtmsg and RTA_PREFSRC.
  auto full = parse_route_reply(cases[0].datagram, 7);
  EXPECT_EQ(full->family, AF_INET);
  EXPECT_EQ(full->preferred_source, ip("192.0.2.10"));
}

TEST(RouteReply, Failures) {
  // Dropping the last 4 bytes, the OIF value, leaves nlmsg_len larger than the datagram.
  Bytes cut = route(AF_INET, RTN_UNICAST, {{RTA_OIF, u32(3)}});
  cut.resize(cut.size() - 4);
  Bytes bad_attribute = route(AF_INET, RTN_UNICAST, {{RTA_OIF, u32(3)}, {RTA_GATEWAY, address("192.0.2.1")}});
  // rta_len is little-endian, and the 8-byte OIF attribute comes first, so this byte is the
  // gateway length's low byte, and 0xff makes it 255.
  bad_attribute[NLMSG_HDRLEN + sizeof(rtmsg) + 8] = 0xff;  // the gateway's length runs past the message
  // Each row must fail with this text. The error for seq 3 is skipped to reach the one for seq 7.
  // An acknowledgement with code 0, a truncated message and empty input all report Bad message,
  // errno 74.
  struct Case {
    const char* name;
    Bytes datagram;
    std::string display;
  } cases[] = {
      {"no route", error_message(EHOSTUNREACH),
       "lookup failed: RTM_GETROUTE failed with error: No route to host (os error 113)"},
      {"another errno", error_message(ENETUNREACH),
       "lookup failed: RTM_GETROUTE failed with error: Network is unreachable (os error 101)"},
      {"an error for another request is skipped", cat(error_message(EINVAL, 3), error_message(EHOSTUNREACH)),
       "lookup failed: RTM_GETROUTE failed with error: No route to host (os error 113)"},
      {"an acknowledgement alone", error_message(0), "lookup failed: RTM_GETROUTE failed with error: Bad message (os error 74)"},
      {"cut short", cut, "lookup failed: RTM_GETROUTE failed with error: Bad message (os error 74)"},
      {"empty", {}, "lookup failed: RTM_GETROUTE failed with error: Bad message (os error 74)"},
  };
  for (const auto& c : cases) {
    auto r = parse_route_reply(c.datagram, 7);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  // An attribute whose length overruns ends the reading; what came before stays.
  auto partial = parse_route_reply(bad_attribute, 7);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->oif, 3u);
  EXPECT_FALSE(partial->gateway);
  // Checks the interface error's text beside the route errors.
  EXPECT_EQ(RouteError::interface_not_found("eth9").display(), "interface not found: eth9");
}

// The kernel itself reads our request: loopback's own address is a local route without gateway.
TEST(RouteRequest, TheKernelAnswersIt) {
  // Opens a real NETLINK_ROUTE socket, so the test needs a Linux kernel. SOCK_CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // A 5-second receive limit makes recv fail instead of blocking the test when no answer comes.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (bool fib_match : {true, false}) {
    // Uses interface 1 and seq 42, once with the FIB-match flag and once without, and both must
    // give a local IPv4 route.
    const auto request = build_route_request(ip("127.0.0.1"), 1, fib_match, 42);
    // The zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ASSERT_EQ(sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel),
              static_cast<ssize_t>(request.size()));
    Bytes buffer(8192);
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    buffer.resize(static_cast<std::size_t>(n));
    // The sequence passed to the parser must match the request's, 42, or the answer would be
    // skipped.
    auto r = parse_route_reply(buffer, 42);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->type, RTN_LOCAL);
    EXPECT_FALSE(r->gateway);
    EXPECT_EQ(r->family, AF_INET);
  }
  close(fd);
}

}  // namespace
}  // namespace vantrel::route_reply_test
