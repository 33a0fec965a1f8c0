/*
 * Implements the Linux EchoClient on one non-blocking ICMP socket held by an asio
 * stream_descriptor. Each ping builds the echo request and sends it, waiting for writability when
 * the send buffer is full. It then alternates between draining every queued packet and racing a
 * read-readiness wait against a timer set to the deadline, until a packet from the target answers
 * this identifier and sequence. With a datagram socket the kernel sets and filters the identifier
 * and reports the IPv4 TTL as a control message. With a raw socket the code checks the identifier
 * itself and, for IPv4, strips the IP header and reads the TTL from it.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/icmp/echo_client.hpp"

#include "runtime/src/utils/debug_text.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pal::icmp {

// Kind names as the logs show them: Network renders as NetworkError and Io as IOError.
std::string debug_text(const EchoFailure& failure) {
  const char* kind = "Other";
  switch (failure.kind) {
    case EchoFailure::Kind::Timeout: kind = "Timeout"; break;
    case EchoFailure::Kind::Network: kind = "NetworkError"; break;
    case EchoFailure::Kind::Io: kind = "IOError"; break;
    case EchoFailure::Kind::Other: break;
  }
  return tarnwick::debug::tuple(kind, {tarnwick::debug::str(failure.text)});
}

namespace {

using namespace asio::experimental::awaitable_operators;
// Completion token that hands back the error code in a tuple instead of throwing, so a failed wait
// can be checked or ignored.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A reply longer than this is reported with MSG_TRUNC and skipped.
constexpr std::size_t kReceiveBuffer = 2048;

constexpr std::uint8_t kV4EchoReply = 0, kV4EchoRequest = 8;
constexpr std::uint8_t kV6EchoRequest = 128, kV6EchoReply = 129;

// Big-endian 16-bit read: bytes 0x12, 0x34 give 0x1234.
std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Ones' complement sum of big-endian 16-bit words, with an odd last byte counted as a high byte
// and carries folded back, then inverted. For the header bytes 08 00 00 00 12 34 00 01 the words
// add to 0x1A35 and the result is 0xE5CA. The sum must be taken while bytes 2 and 3 are still
// zero.
std::uint16_t checksum(std::span<const unsigned char> data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += read16(data.data() + i);
  if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The ICMPv4 types that match treats as error messages quoting the request.
bool is_v4_error(std::uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }
bool is_v6_error(std::uint8_t type) { return type >= 1 && type <= 4; }

// What a matching packet yields: the size to report and, when known, the IPv4 TTL.
struct Matched {
  std::uint64_t size = 0;
  std::optional<std::uint8_t> ttl;
};

class LinuxEchoClient final : public EchoClient {
 public:
  // The stream_descriptor takes ownership of fd and closes it along with the client; raw tells
  // whether the code must filter by identifier itself.
  LinuxEchoClient(asio::any_io_executor ex, int fd, bool ipv6, bool raw)
      : descriptor_(ex, fd), ipv6_(ipv6), raw_(raw) {}

  asio::awaitable<std::expected<EchoReply, EchoFailure>> ping(asio::ip::address target, std::uint16_t identifier,
                                                              std::uint16_t sequence, std::span<const unsigned char> data,
                                                              std::chrono::milliseconds timeout) override {
    // The bind happens on the first call only; later calls keep the port bound then, whatever
    // identifier they pass.
    if (!raw_ && !bound_) {
      // A datagram socket carries the identifier as its local "port"; the kernel writes it into
      // every request and hands the socket only the replies that carry it.
      if (!bind_identifier(identifier)) co_return std::unexpected(EchoFailure{EchoFailure::Kind::Io, std::strerror(errno)});
    }
    // An 8-byte ICMP header followed by the data; the code and checksum bytes start at zero
    // because the vector is value-initialised.
    std::vector<unsigned char> packet(8 + data.size());
    packet[0] = ipv6_ ? kV6EchoRequest : kV4EchoRequest;
    packet[4] = static_cast<unsigned char>(identifier >> 8);
    packet[5] = static_cast<unsigned char>(identifier);
    packet[6] = static_cast<unsigned char>(sequence >> 8);
    packet[7] = static_cast<unsigned char>(sequence);
    std::copy(data.begin(), data.end(), packet.begin() + 8);
    if (!ipv6_) {  // the kernel sums ICMPv6 itself
      const std::uint16_t sum = checksum(packet);
      packet[2] = static_cast<unsigned char>(sum >> 8);
      packet[3] = static_cast<unsigned char>(sum);
    }

    // The IPv6 scope id is copied so that a link-local target is reached through its interface.
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (ipv6_) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&to);
      s->sin6_family = AF_INET6;
      const auto b = target.to_v6().to_bytes();
      std::memcpy(&s->sin6_addr, b.data(), 16);
      s->sin6_scope_id = target.to_v6().scope_id();
      to_len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&to);
      s->sin_family = AF_INET;
      const auto b = target.to_v4().to_bytes();
      std::memcpy(&s->sin_addr, b.data(), 4);
      to_len = sizeof(sockaddr_in);
    }
    // On a full send buffer the loop waits for writability and tries again; the wait's error is
    // ignored, since the next sendto reports any failure. EINTR retries at once, and any other
    // error is an Io failure.
    for (;;) {
      const ssize_t n = ::sendto(descriptor_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&to), to_len);
      if (n >= 0) break;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_write, as_tuple);
        continue;
      }
      if (errno == EINTR) continue;
      co_return std::unexpected(EchoFailure{EchoFailure::Kind::Io, std::strerror(errno)});
    }
    // The clock starts after the send has completed, so time spent waiting to send counts neither
    // in the round trip nor against the time-out.
    const auto sent_at = std::chrono::steady_clock::now();
    const auto deadline = sent_at + timeout;

    auto ex = descriptor_.get_executor();
    // One timer set to the absolute deadline serves every wait of this ping.
    asio::steady_timer timer(ex, deadline);
    std::vector<unsigned char> buf(kReceiveBuffer);
    for (;;) {
      // Take what is already queued before the deadline is looked at, so a zero time-out still
      // sees a reply that came back at once.
      for (;;) {
        sockaddr_storage from{};
        // Room for the IP_TTL control message that an IPv4 datagram socket receives.
        alignas(cmsghdr) unsigned char control[128];
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(descriptor_.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          co_return std::unexpected(EchoFailure{EchoFailure::Kind::Network, std::strerror(errno)});
        }
        const auto received_at = std::chrono::steady_clock::now();
        if (msg.msg_flags & MSG_TRUNC) continue;  // did not fit the buffer: dropped
        const auto source = source_address(from);
        // Packets from any other host are skipped without ending the wait.
        if (!source || *source != target) continue;
        auto matched = match(std::span(buf.data(), static_cast<std::size_t>(n)), msg, identifier, sequence);
        if (!matched) continue;
        EchoReply reply;
        reply.source = *source;
        reply.size = matched->size;
        reply.sequence = sequence;
        reply.ttl = matched->ttl;
        // Clamped so that a round trip is never negative.
        reply.round_trip = std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(received_at - sent_at));
        co_return reply;
      }
      // With a zero time-out the deadline equals the send time, so a ping that found nothing in
      // the first drain ends here.
      if (std::chrono::steady_clock::now() >= deadline)
        co_return std::unexpected(EchoFailure{EchoFailure::Kind::Timeout, "timed out waiting for the echo reply"});
      // Whichever wait finishes first wins and the other is cancelled; either way the loop drains
      // again before checking the deadline. Only a failed read wait ends the ping, and the timer's
      // own result is not examined.
      auto raced = co_await (descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple) ||
                             timer.async_wait(as_tuple));
      if (raced.index() == 0) {
        const auto [ec] = std::get<0>(raced);
        if (ec) co_return std::unexpected(EchoFailure{EchoFailure::Kind::Network, ec.message()});
      }
    }
  }

 private:
  // The port field carries the identifier in network order and the address stays unspecified; on
  // failure errno is left for the caller's message.
  bool bind_identifier(std::uint16_t identifier) {
    sockaddr_storage local{};
    socklen_t len = 0;
    if (ipv6_) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&local);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(identifier);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&local);
      s->sin_family = AF_INET;
      s->sin_port = htons(identifier);
      len = sizeof(sockaddr_in);
    }
    if (::bind(descriptor_.native_handle(), reinterpret_cast<sockaddr*>(&local), len) != 0) return false;
    bound_ = true;
    return true;
  }

  // Builds the address from the raw address bytes; any other family gives none, and the packet is
  // skipped.
  std::optional<asio::ip::address> source_address(const sockaddr_storage& from) const {
    if (from.ss_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(&from);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &s->sin_addr, 4);
      return asio::ip::address_v4(b);
    }
    if (from.ss_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(&from);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      return asio::ip::address_v6(b);
    }
    return std::nullopt;
  }

  // Whether the packet answers this echo: an echo reply with both numbers, or an error message
  // that quotes the request. Our own requests, seen on loopback by a raw socket, never match.
  std::optional<Matched> match(std::span<const unsigned char> p, const msghdr& msg, std::uint16_t identifier,
                               std::uint16_t sequence) const {
    Matched m;
    std::span<const unsigned char> icmp = p;
    // A raw IPv4 socket receives the IP header too. Its length is the low nibble in 4-byte words,
    // e.g. 0x45 gives 20 bytes. Byte 8 is the TTL, and the total length in bytes 2-3 bounds the
    // ICMP part, capped at what arrived: a total of 84 with a 20-byte header leaves 64 bytes.
    if (!ipv6_ && raw_) {
      if (p.size() < 20) return std::nullopt;
      const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
      if (ihl < 20 || p.size() < ihl) return std::nullopt;
      const std::size_t total = read16(p.data() + 2);
      m.ttl = p[8];
      icmp = p.subspan(ihl, std::min(total > ihl ? total - ihl : 0, p.size() - ihl));
    } else if (!ipv6_) {
      // An IPv4 datagram socket reports the TTL as an IP_TTL control message, present only when
      // IP_RECVTTL took effect; without it the TTL stays empty.
      for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
          int ttl = 0;
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
          m.ttl = static_cast<std::uint8_t>(ttl);
        }
      }
    }
    // Anything shorter than an ICMP header cannot be matched.
    if (icmp.size() < 8) return std::nullopt;
    const std::uint8_t type = icmp[0];
    const bool id_ok = !raw_ || read16(icmp.data() + 4) == identifier;  // datagram sockets filter by identifier
    if (type == (ipv6_ ? kV6EchoReply : kV4EchoReply)) {
      if (!id_ok || read16(icmp.data() + 6) != sequence) return std::nullopt;
      // The reported size is the whole ICMP message with its header: 56 data bytes give 64.
      m.size = icmp.size();
      return m;
    }
    if (ipv6_ ? is_v6_error(type) : is_v4_error(type)) {
      // The quoted request: its IP header, then at least the 8 bytes of its ICMP header.
      auto quoted = icmp.subspan(8);
      // The quoted IPv6 header has a fixed 40 bytes, while an IPv4 one gives its length in its
      // first byte; e.g. 0x45 gives 20, which then needs at least 28 quoted bytes.
      std::size_t inner = 40;
      if (!ipv6_) {
        if (quoted.empty()) return std::nullopt;
        inner = static_cast<std::size_t>(quoted[0] & 0x0F) * 4;
      }
      if (quoted.size() < inner + 8) return std::nullopt;
      const auto* req = quoted.data() + inner;
      if (req[0] != (ipv6_ ? kV6EchoRequest : kV4EchoRequest)) return std::nullopt;
      // The identifier is checked only on raw sockets; the sequence is always checked.
      if ((raw_ && read16(req + 4) != identifier) || read16(req + 6) != sequence) return std::nullopt;
      // An error answer is reported with size 4 instead of a message length.
      m.size = 4;
      return m;
    }
    return std::nullopt;
  }

  asio::posix::stream_descriptor descriptor_;
  bool ipv6_;
  bool raw_;
  bool bound_ = false;
};

}  // namespace

// A datagram socket is tried first; if the system refuses it a raw one is tried, and the error
// text comes from the raw attempt.
std::expected<std::unique_ptr<EchoClient>, std::string> make_linux_echo_client(asio::any_io_executor executor, bool ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  const int protocol = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  bool raw = false;
  if (fd < 0) {
    fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    raw = true;
  }
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Only the IPv4 datagram socket needs IP_RECVTTL: a raw IPv4 socket reads the TTL from the
  // header, and IPv6 reports none. The result is not checked, so a refused option only leaves the
  // TTL unknown.
  if (!ipv6 && !raw) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  }
  // The descriptor passes to the client, which closes it.
  return std::make_unique<LinuxEchoClient>(std::move(executor), fd, ipv6, raw);
}

}  // namespace pal::icmp
