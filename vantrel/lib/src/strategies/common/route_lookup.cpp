#include "vantrel/lib/src/strategies/common/route_lookup.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace vantrel::strategies::common {

namespace {

class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    // The kernel answers at once; the bound only keeps a wedged exchange from holding the trace.
    timeval bound{2, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // One request, and the route (or the error) the kernel answers it with.
  std::expected<injection::RouteReply, RouteError> ask(const IpAddress& destination, std::uint32_t index, bool fib_match) {
    if (fd_ < 0) return std::unexpected(RouteError::lookup_errno(errno));
    std::uint32_t seq = ++seq_;
    auto request = injection::build_route_request(destination, index, fib_match, seq);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::unexpected(RouteError::lookup_errno(errno));
    std::vector<std::uint8_t> datagram(16384);
    for (;;) {
      ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(RouteError::lookup_errno(errno));
      return injection::parse_route_reply(std::span<const std::uint8_t>(datagram.data(), static_cast<std::size_t>(n)), seq);
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

}  // namespace

std::expected<std::optional<IpAddress>, RouteError> lookup_route(datalink::Datalink& datalink, const IpAddress& destination,
                                                                 const std::string& interface) {
  std::string wanted = std::string(datalink::kInterfacePrefix) + interface;
  std::optional<std::uint32_t> index;
  for (const auto& i : datalink.interfaces()) {
    if (i.name == wanted) {
      index = i.index;
      break;
    }
  }
  if (!index) return std::unexpected(RouteError::interface_not_found(interface));
  RouteSocket socket;
  // Asked plainly, the kernel answers a destination that no route reaches through this interface
  // (or one behind a blackhole) as if it were on the link; matched against the table it refuses.
  if (auto matched = socket.ask(destination, *index, true); !matched) return std::unexpected(std::move(matched.error()));
  // The table entry of a multipath route names all its gateways; the plain answer names the one the
  // kernel would use.
  auto route = socket.ask(destination, *index, false);
  if (!route) return std::unexpected(std::move(route.error()));
  return route->gateway;
}

}  // namespace vantrel::strategies::common
