// The CONNECT exchange that opens a tunnel through a proxy for an https hop, made by the probe
// itself on the connected socket so that nothing of it counts in any timed phase.
#pragma once

#include "pal/src/http/socket_wait.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pal::curl {

struct TunnelError {
  http::WaitEnd end = http::WaitEnd::Ready;  // TimedOut/Stopped: a limit ended it, `text` is empty
  std::string text;                          // "CONNECT failed: HTTP/1.1 407 ...", ...
};

// The header block the proxy may send before the tunnel is refused as too large.
inline constexpr std::size_t max_connect_response = 8192;

// `credentials` is "user:password" as the proxy URL holds them. The answer is read one byte at a
// time so nothing after its blank line is consumed.
std::expected<void, TunnelError> open_connect_tunnel(int fd, std::string_view host, std::uint16_t port,
                                                     const std::optional<std::string>& credentials,
                                                     const http::Bounds& bounds);

}  // namespace pal::curl
