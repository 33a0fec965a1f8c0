#include "desktop/vornhelm/src/client/exchange.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace vornhelm::client {

namespace {

constexpr std::string_view kExchangeTarget = "vornhelm::client::platforms::windows";
using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The service's end must be root's, or this user's own (a service run by the same user, as in
// development): anyone else may have taken the socket's name first, and gets not a byte.
std::optional<std::string> refuse_server(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return os_error_text(errno);
  if (cred.uid == 0 || cred.uid == ::geteuid()) return std::nullopt;
  return fmt::format("served by uid {}, neither root nor this user", cred.uid);
}

// One open attempt: a connection this client may write to, or why there is none.
std::optional<std::string> connect_once(const std::string& path, Fd& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return os_error_text(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd conn{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (conn.fd < 0) return os_error_text(errno);
  if (::connect(conn.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_error_text(errno);
  if (auto refused = refuse_server(conn.fd)) return refused;
  std::swap(out.fd, conn.fd);
  return std::nullopt;
}

// Waits until the socket is ready for `events` or the deadline passes; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return fmt::format("No complete reply from vornhelm within {}ms", timeout.count());
}

}  // namespace

models::VornhelmResult<models::VornhelmResponse> exchange_over_pipe(const std::string& socket_path,
                                                                    std::string_view request_text,
                                                                    std::string_view command_name,
                                                                    std::chrono::milliseconds timeout) {
  using models::VornhelmError;
  const auto deadline = Clock::now() + timeout;
  tarnwick::log::trace(kExchangeTarget, fmt::format("Attempting to send {} across pipe", command_name));

  Fd conn;
  for (int attempt = 0;;) {
    auto failure = connect_once(socket_path, conn);
    if (!failure) break;
    const std::string& text = *failure;
    tarnwick::log::warn(kExchangeTarget, fmt::format("Failed to open pipe for {}: {}", command_name, text));
    std::this_thread::sleep_for(kOpenPause);
    if (++attempt == kOpenAttempts)
      return std::unexpected(
          VornhelmError::unexpected(fmt::format("Failed to open vornhelm pipe after trying {} times: {}", kOpenAttempts, text)));
  }

  // The whole request, then a half-close: the service reads to the end of the stream.
  std::optional<int> write_error;
  for (std::size_t sent = 0; sent < request_text.size();) {
    if (!wait_for(conn.fd, POLLOUT, deadline)) return std::unexpected(VornhelmError::unexpected(timeout_text(timeout)));
    ssize_t n = ::send(conn.fd, request_text.data() + sent, request_text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      write_error = -1;
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    write_error = errno;
    break;
  }
  if (!write_error) ::shutdown(conn.fd, SHUT_WR);

  // The reply may carry a secret (GetSecret's): every heap block that holds it is wiped.
  tarnwick::SecretBuffer reply;
  for (;;) {
    if (!wait_for(conn.fd, POLLIN, deadline)) return std::unexpected(VornhelmError::unexpected(timeout_text(timeout)));
    char buffer[4096] = {};
    ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reply.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      continue;
    }
    // A reset once the service has closed its end counts as the end of the reply.
    if (n == 0 || errno == ECONNRESET || errno == EPIPE) {
      tarnwick::log::trace(kExchangeTarget, "Read 0 bytes, breaking");
      break;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(VornhelmError::unexpected(
        fmt::format("Unable to read server response bytes from the pipe client: {}", os_error_text(errno))));
  }
  // A service that refused the request before reading it may still have answered (its refusal);
  // only when nothing came back is the failed write the outcome.
  if (write_error && reply.bytes.empty())
    return std::unexpected(VornhelmError::unexpected(*write_error < 0 ? std::string("failed to write whole buffer")
                                                                      : os_error_text(*write_error)));

  tarnwick::log::trace(kExchangeTarget, fmt::format("Total response size: {}", reply.bytes.size()));
  auto envelope = models::decode_response_envelope(reply.bytes);
  if (!envelope)
    return std::unexpected(
        VornhelmError::operational("Could not deserialize data read from pipe: " + envelope.error().to_string()));
  return std::move(*envelope);
}

models::VornhelmResult<models::VornhelmResponse> run_on_own_thread(const std::string& socket_path,
                                                                   std::string_view request_text,
                                                                   std::string_view command_name,
                                                                   std::chrono::milliseconds timeout) {
  using models::VornhelmError;
  std::optional<models::VornhelmResult<models::VornhelmResponse>> result;
  try {
    // The request text is read where it is (the thread is always joined before it goes): a copy of
    // a secret's request would be one more to wipe.
    std::thread worker([&, path = socket_path, name = std::string(command_name)] {
      try {
        result.emplace(exchange_over_pipe(path, request_text, name, timeout));
      } catch (...) {
        result.reset();
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(VornhelmError::unexpected(std::string("Could not start the exchange thread: ") + e.what()));
  }
  if (!result) return std::unexpected(VornhelmError::unexpected("The exchange thread ended abnormally and could not be joined"));
  return std::move(*result);
}

}  // namespace vornhelm::client
