/*
 * Parses an IPv4 or IPv6 literal into a sockaddr with the port in network order, trying IPv4
 * first; "::1" falls through to IPv6, while "[::1]" or a host name gives none.
 */
#include "runtime/src/utils/net/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace tarnwick::net {

std::optional<SocketAddress> socket_address(std::string_view ip, std::uint16_t port) {
  SocketAddress out;
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  // The storage is zeroed before it is read as sockaddr_in6, so the IPv6 fields left unset (flow
  // info, scope id) are zero.
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

}  // namespace tarnwick::net
