/*
 * Writes a CONNECT request for host:port on the connected proxy socket, with Basic proxy
 * credentials when given. It then reads the reply up to its blank line and accepts it only if the
 * status line contains " 200 ". Both loops wait on the socket with the shared bounds whenever it
 * would block. A deadline or stop returns the WaitEnd with no text; every other failure carries
 * WaitEnd::Ready and a message.
 */
#include "pal/src/curl/proxy_tunnel.hpp"

#include "pal/src/http/proxy.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_encoding.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace pal::curl {

std::expected<void, TunnelError> open_connect_tunnel(int fd, std::string_view host, std::uint16_t port,
                                                     const std::optional<std::string>& credentials,
                                                     const http::Bounds& bounds) {
  const std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (credentials) request += "Proxy-Authorization: Basic " + http::base64(*credentials) + "\r\n";
  request += "\r\n";

  // send may write only part of the buffer, and sent tracks the progress. MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto end = http::wait_fd(fd, POLLOUT, bounds); end != http::WaitEnd::Ready) return std::unexpected(TunnelError{end, {}});
      continue;
    }
    // A zero-byte send is treated as a failed write rather than retried.
    const std::string why = n == 0 ? "failed to write whole buffer" : http::os_error_text(errno);
    return std::unexpected(TunnelError{http::WaitEnd::Ready, "Failed to write CONNECT request: " + why});
  }

  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    // The size is checked before each read, so up to 8193 bytes arrive before the reply is
    // refused.
    if (answer.size() > max_connect_response) {
      return std::unexpected(TunnelError{http::WaitEnd::Ready, "CONNECT response exceeded 8KB"});
    }
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      answer += c;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto end = http::wait_fd(fd, POLLIN, bounds); end != http::WaitEnd::Ready) return std::unexpected(TunnelError{end, {}});
      continue;
    }
    const std::string why = n == 0 ? "unexpected end of file" : http::os_error_text(errno);
    return std::unexpected(TunnelError{http::WaitEnd::Ready, "Failed to read CONNECT response: " + why});
  }
  const std::string text = tarnwick::text_encoding::utf8_lossy(answer);
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  // "HTTP/1.1 200 Connection established" passes. "HTTP/1.1 407 Proxy Authentication Required"
  // fails with that line as the text.
  if (line.find(" 200 ") == std::string::npos) {
    return std::unexpected(TunnelError{http::WaitEnd::Ready, "CONNECT failed: " + line});
  }
  tarnwick::log::trace("pal::curl::layered_impl", "CONNECT tunnel established");
  return {};
}

}  // namespace pal::curl
