#include "desktop/shell/src/rpc/port_connections.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace tarnwick_desktop::rpc {
namespace {

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

// Every state but listening and TIME_WAIT: a socket that a descriptor holds is in one of them.
constexpr std::uint32_t counted_states =
    ((1u << (TCP_CLOSING + 1)) - 1) & ~(1u << TCP_LISTEN) & ~(1u << TCP_TIME_WAIT) & ~1u;

// The largest dump message the kernel sends fits with room to spare.
constexpr std::size_t receive_buffer_bytes = 64 * 1024;

// The request: a dump of IPv4 TCP sockets in the counted states, with a filter program of one
// condition, "local end is 127.0.0.1 at the port" (the kernel's filter accepts when the program
// runs exactly to its end and refuses when it jumps past it).
struct Filter {
  inet_diag_bc_op op;
  std::uint8_t family;
  std::uint8_t prefix_len;
  std::uint16_t padding;
  std::int32_t port;
  std::uint32_t address;
};
static_assert(sizeof(Filter) == sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + sizeof(std::uint32_t));
static_assert(offsetof(Filter, family) == sizeof(inet_diag_bc_op) + offsetof(inet_diag_hostcond, family));
static_assert(offsetof(Filter, port) == sizeof(inet_diag_bc_op) + offsetof(inet_diag_hostcond, port));

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  rtattr bytecode;
  Filter filter;
};
static_assert(sizeof(DumpRequest) ==
              NLMSG_ALIGN(NLMSG_LENGTH(sizeof(inet_diag_req_v2))) + RTA_ALIGN(RTA_LENGTH(sizeof(Filter))));

DumpRequest dump_request(std::uint16_t port, std::uint32_t sequence) {
  DumpRequest r;
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.header.nlmsg_seq = sequence;
  r.request.sdiag_family = AF_INET;
  r.request.sdiag_protocol = IPPROTO_TCP;
  r.request.idiag_states = counted_states;
  r.bytecode.rta_type = INET_DIAG_REQ_BYTECODE;
  r.bytecode.rta_len = RTA_LENGTH(sizeof(Filter));
  r.filter.op.code = INET_DIAG_BC_S_COND;
  r.filter.op.yes = sizeof(Filter);
  r.filter.op.no = sizeof(Filter) + 4;
  r.filter.family = AF_INET;
  r.filter.prefix_len = 32;
  r.filter.port = port;
  r.filter.address = htonl(INADDR_LOOPBACK);
  return r;
}

}  // namespace

std::expected<PortConnections, std::string> PortConnections::open(std::uint16_t port) {
  PortConnections connections(port);
  if (auto opened = connections.reopen(); !opened) return std::unexpected(opened.error());
  return connections;
}

PortConnections::PortConnections(PortConnections&& other) noexcept
    : port_(other.port_),
      fd_(std::exchange(other.fd_, -1)),
      sequence_(other.sequence_),
      buffer_(std::move(other.buffer_)) {}

PortConnections& PortConnections::operator=(PortConnections&& other) noexcept {
  if (this != &other) {
    close_socket();
    port_ = other.port_;
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

PortConnections::~PortConnections() { close_socket(); }

void PortConnections::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> PortConnections::reopen() {
  close_socket();
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) return std::unexpected(os_error("cannot open a socket-diagnostics socket", errno));
  // The kernel answers at once; a bound on the wait keeps a stuck answer from stopping accepts.
  const timeval wait{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    const int code = errno;
    close_socket();
    return std::unexpected(os_error("cannot set the socket-diagnostics socket's time-out", code));
  }
  buffer_.resize(receive_buffer_bytes);
  return {};
}

std::expected<std::size_t, std::string> PortConnections::count() {
  if (fd_ < 0) {
    if (auto opened = reopen(); !opened) return std::unexpected(opened.error());
  }
  auto counted = dump();
  // Whatever the failure, the rest of that dump must not be read as the next one's answer.
  if (!counted) close_socket();
  return counted;
}

std::expected<std::size_t, std::string> PortConnections::dump() {
  const std::uint32_t sequence = ++sequence_;
  const DumpRequest request = dump_request(port_, sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::unexpected(os_error("cannot ask for the port's sockets", errno));
  }

  std::size_t held = 0;
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot read the port's sockets", errno));
    }
    if (static_cast<std::size_t>(got) > buffer_.size()) return std::unexpected(std::string("a socket listing was cut"));
    // Only the kernel's answer counts.
    if (from_length != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;

    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer_.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type == NLMSG_DONE) return held;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(std::string("a short netlink error"));
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return std::unexpected(os_error("the kernel refused the socket listing", -error->error));
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The filter already chose these; checked again so that nothing else is ever counted.
      if (socket->idiag_family != AF_INET || socket->idiag_state == TCP_LISTEN || socket->idiag_inode == 0 ||
          socket->id.idiag_sport != htons(port_) || socket->id.idiag_src[0] != htonl(INADDR_LOOPBACK)) {
        continue;
      }
      ++held;
    }
  }
}

}  // namespace tarnwick_desktop::rpc
