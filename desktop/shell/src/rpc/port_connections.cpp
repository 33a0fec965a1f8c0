#include "desktop/shell/src/rpc/port_connections.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <span>

namespace tarnwick_desktop::rpc {
namespace {

// Every state but listening and TIME_WAIT: a socket that a descriptor holds is in one of them.
constexpr std::uint32_t counted_states =
    ((1u << (TCP_CLOSING + 1)) - 1) & ~(1u << TCP_LISTEN) & ~(1u << TCP_TIME_WAIT) & ~1u;

// The request: a dump of IPv4 TCP sockets in the counted states, with a filter program of one
// condition, "local end is 127.0.0.1 at the port" (the kernel's filter accepts when the program
// runs exactly to its end and refuses when it jumps past it).
struct Filter {
  // A 4-byte op, so its yes and no offsets are counted from the op's own start.
  inet_diag_bc_op op;
  std::uint8_t family;
  std::uint8_t prefix_len;
  std::uint16_t padding;
  // Set in host order, unlike the address below.
  std::int32_t port;
  // The one address word that the host condition's trailing address array is read from; with
  // prefix_len 32 all of its bits must match.
  std::uint32_t address;
};
// Filter must be an op followed by a host condition and one address word, with no extra padding,
// or the kernel would read the port and address from the wrong bytes.
static_assert(sizeof(Filter) == sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + sizeof(std::uint32_t));
static_assert(offsetof(Filter, family) == sizeof(inet_diag_bc_op) + offsetof(inet_diag_hostcond, family));
static_assert(offsetof(Filter, port) == sizeof(inet_diag_bc_op) + offsetof(inet_diag_hostcond, port));

// Sent as one buffer, so the members must sit exactly where the netlink and rtattr alignment rules
// put them.
struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  rtattr bytecode;
  Filter filter;
};
// With no gap or tail padding, nlmsg_len = sizeof r covers the whole message and the bytecode
// attribute begins right after the aligned request.
static_assert(sizeof(DumpRequest) ==
              NLMSG_ALIGN(NLMSG_LENGTH(sizeof(inet_diag_req_v2))) + RTA_ALIGN(RTA_LENGTH(sizeof(Filter))));

// nlmsg_seq stays 0 here; Socket::exchange writes the real sequence number just before sending.
DumpRequest dump_request(std::uint16_t port) {
  DumpRequest r;
  // Zeroes the padding and the inet_diag_sockid, so no stray bytes reach the kernel.
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.request.sdiag_family = AF_INET;
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = counted_states;
  r.bytecode.rta_type = INET_DIAG_REQ_BYTECODE;
  r.bytecode.rta_len = RTA_LENGTH(sizeof(Filter));
  r.filter.op.code = INET_DIAG_BC_S_COND;
  // With the 4-byte op and 8-byte host condition, Filter is 16 bytes: a match jumps 16, exactly to
  // the end, which accepts, while a miss jumps 20, past the end, which refuses.
  r.filter.op.yes = sizeof(Filter);
  r.filter.op.no = sizeof(Filter) + 4;
  r.filter.family = AF_INET;
  r.filter.prefix_len = 32;
  r.filter.port = port;
  r.filter.address = htonl(INADDR_LOOPBACK);
  return r;
}

}  // namespace

// Opens the netlink socket at once, so a failure shows up at start rather than at the first count.
std::expected<PortConnections, std::string> PortConnections::open(std::uint16_t port) {
  PortConnections connections(port);
  if (auto opened = connections.socket_.open(); !opened) return std::unexpected(opened.error());
  return connections;
}

// Each call sends a fresh dump with the next sequence number; on any failure held is dropped and
// only the error is returned.
std::expected<std::size_t, std::string> PortConnections::count() {
  DumpRequest request = dump_request(port_);
  std::size_t held = 0;
  auto answered = socket_.ask(std::span(reinterpret_cast<unsigned char*>(&request), sizeof request),
                              [&](const nlmsghdr& message) -> std::expected<sock_diag::Reading, std::string> {
                                // NLMSG_DONE ends the dump, and it is the only message that lets
                                // ask return success.
                                if (message.nlmsg_type == NLMSG_DONE) return sock_diag::Reading::Done;
                                if (message.nlmsg_type == NLMSG_ERROR) {
                                  return std::unexpected(sock_diag::os_error("the kernel refused the socket listing",
                                                                             sock_diag::kernel_error(message)));
                                }
                                // Other message types and ones too short to hold an inet_diag_msg
                                // are skipped, not treated as errors.
                                if (message.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                                    message.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                                  return sock_diag::Reading::More;
                                }
                                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&message));
                                // The filter already chose these; checked again so that nothing
                                // else is ever counted.
                                if (socket->idiag_family == AF_INET && socket->idiag_state != TCP_LISTEN &&
                                    socket->idiag_inode != 0 && socket->id.idiag_sport == htons(port_) &&
                                    socket->id.idiag_src[0] == htonl(INADDR_LOOPBACK)) {
                                  ++held;
                                }
                                return sock_diag::Reading::More;
                              });
  if (!answered) return std::unexpected(answered.error());
  return held;
}

}  // namespace tarnwick_desktop::rpc
