/*
 * Blocking socket helpers built on poll. wait_fd polls in slices of at most 50 ms so it can check
 * the stop flag and the deadline between slices. connect_tcp starts a non-blocking connect and
 * bounds it with wait_fd. Socket closes the descriptor it owns when it is destroyed or
 * overwritten.
 */
#include "pal/src/http/socket_wait.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pal::http {

WaitEnd wait_fd(int fd, short events, const Bounds& bounds) {
  using namespace std::chrono;
  while (true) {
    if (bounds.stop && bounds.stop->load()) return WaitEnd::Stopped;
    auto slice = milliseconds(50);
    if (bounds.deadline) {
      // Rounded down to whole milliseconds, plus one, so a remainder under a millisecond still
      // polls for 1 ms instead of 0 and the loop does not spin; e.g. 0.4 ms left gives a 1 ms
      // slice.
      const auto left = duration_cast<milliseconds>(*bounds.deadline - Clock::now()) + milliseconds(1);
      if (*bounds.deadline <= Clock::now()) return WaitEnd::TimedOut;
      slice = std::min(slice, left);
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n > 0) return WaitEnd::Ready;
    if (n < 0 && errno != EINTR) return WaitEnd::Ready;  // the following read or write reports it
  }
}

// The self-check keeps a self-move from closing the descriptor it would then keep.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::expected<Socket, ConnectError> connect_tcp(const sockaddr* address, socklen_t length, const Bounds& bounds) {
  Socket s(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return std::unexpected(ConnectError{WaitEnd::Ready, os_error_text(errno)});
  if (::connect(s.get(), address, length) == 0) return s;
  // A non-blocking connect normally reports EINPROGRESS; the outcome is read from SO_ERROR once
  // the socket turns writable.
  if (errno != EINPROGRESS) return std::unexpected(ConnectError{WaitEnd::Ready, os_error_text(errno)});
  const auto end = wait_fd(s.get(), POLLOUT, bounds);
  // A time-out or stop carries no text; on every error path the Socket destructor closes the
  // descriptor.
  if (end != WaitEnd::Ready) return std::unexpected(ConnectError{end, {}});
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) return std::unexpected(ConnectError{WaitEnd::Ready, os_error_text(error)});
  return s;
}

}  // namespace pal::http
