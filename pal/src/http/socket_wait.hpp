// Bounded socket waits for the blocking probe code: every wait ends at a deadline or when the
// caller's stop flag is raised (a cancelled call), checked at least every 50 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "runtime/src/utils/net/bounds.hpp"

namespace pal::http {

using tarnwick::net::Clock;
using tarnwick::net::Bounds;

// Why a wait ended without its event.
enum class WaitEnd { Ready, TimedOut, Stopped };

// Waits until `fd` is readable (POLLIN) or writable (POLLOUT).
WaitEnd wait_fd(int fd, short events, const Bounds& bounds);

// An owned socket descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_ = -1;
};

struct ConnectError {
  WaitEnd end = WaitEnd::Ready;  // Ready: the connection failed with `text`
  std::string text;              // the system's error text, e.g. "Connection refused (os error 111)"
};

// A TCP connection to one address, left in non-blocking mode.
std::expected<Socket, ConnectError> connect_tcp(const sockaddr* address, socklen_t length, const Bounds& bounds);

// The system's text for an errno value, with its number.
std::string os_error_text(int error);

}  // namespace pal::http
