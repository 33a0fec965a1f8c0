// An IPv4 or IPv6 address in text form with a port, as the socket calls take it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// None when `ip` is not an address literal (brackets not taken).
std::optional<SocketAddress> socket_address(std::string_view ip, std::uint16_t port);

}  // namespace tarnwick::net
