/*
 * Finds the local address and port the kernel would use toward a target without sending anything.
 * It binds a UDP socket to the wildcard address, connects it to the target so the kernel picks a
 * route and a source, and reads the choice back with getsockname. UdpSocket closes the descriptor
 * on every return path.
 */
#include "vantrel/lib/src/strategies/common/source_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vantrel {

namespace {

constexpr std::uint16_t kSourceProbePort = 5555;

class UdpSocket {
 public:
  explicit UdpSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<SocketAddress> source_address(const IpAddress& target) {
  auto failed = [](const char* text) { return std::unexpected(StrategyError::programming(text)); };
  // The socket family follows the target, so an IPv4 target can only yield an IPv4 source.
  int family = target.v6 ? AF_INET6 : AF_INET;
  UdpSocket socket(family);
  if (socket.get() < 0) return failed("Failed to create UDP socket");
  // Only the family is set in any, so bind takes the wildcard address and port 0. The kernel then
  // picks the port that is returned, not the peer port.
  sockaddr_storage any{};
  sockaddr_storage peer{};
  socklen_t size = 0;
  if (target.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
    p->sin6_family = AF_INET6;
    p->sin6_port = htons(kSourceProbePort);
    std::memcpy(&p->sin6_addr, target.bytes.data(), 16);
    size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    p->sin_family = AF_INET;
    p->sin_port = htons(kSourceProbePort);
    std::memcpy(&p->sin_addr, target.bytes.data(), 4);
    size = sizeof(sockaddr_in);
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), size) != 0) return failed("Failed to bind UDP socket");
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&peer), size) != 0)
    return failed("Failed to connect UDP socket");
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
    return failed("Failed to retrieve local address");
  SocketAddress out;
  // The address is decoded by the family getsockname reports, not the one requested.
  if (local.ss_family == AF_INET) {
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    std::memcpy(out.ip.bytes.data(), &l->sin_addr, 4);
    out.port = ntohs(l->sin_port);
  } else if (local.ss_family == AF_INET6) {
    const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &l->sin6_addr, 16);
    out.port = ntohs(l->sin6_port);
  } else {
    return failed("Failed to convert SockAddr to SocketAddr");
  }
  return out;
}

}  // namespace vantrel
