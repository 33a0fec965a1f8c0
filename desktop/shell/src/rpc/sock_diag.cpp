/*
 * Sends one netlink request at a time and reads the answer datagrams until the caller's handler
 * reports Done or fails. exchange stamps each request with the next sequence number, sends it to
 * the kernel, and passes every datagram it receives to read_datagram. read_datagram drops
 * datagrams from any sender but the kernel and messages with a different sequence number. ask
 * opens the socket lazily and closes it after any failure, so the next request starts on a fresh
 * socket.
 */
#include "desktop/shell/src/rpc/sock_diag.hpp"

#include <linux/sock_diag.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick_desktop::rpc::sock_diag {
namespace {

// The largest dump message the kernel sends fits with room to spare.
constexpr std::size_t receive_buffer_bytes = 64 * 1024;

}  // namespace

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

// The kernel puts the error in nlmsgerr as a negative errno, so -EACCES comes back as EACCES;
// memcpy reads it even when the payload is not aligned for nlmsgerr.
int kernel_error(const nlmsghdr& message) {
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EBADMSG;
  nlmsgerr error;
  std::memcpy(&error, NLMSG_DATA(&message), sizeof error);
  return -error.error;
}

// A failure or Done from the handler returns at once, and any later messages in the same datagram
// are not read.
std::expected<Reading, std::string> read_datagram(std::span<const unsigned char> datagram, const sockaddr_nl& from,
                                                  socklen_t from_length, std::uint32_t sequence,
                                                  const MessageHandler& on_message) {
  // Only the kernel's answer counts: another process may send to this socket too.
  if (from_length != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) return Reading::More;
  // NLMSG_OK and NLMSG_NEXT walk the messages in place; nothing is written through the pointer.
  auto* message = reinterpret_cast<nlmsghdr*>(const_cast<unsigned char*>(datagram.data()));
  // NLMSG_OK stops at a trailing piece too short for a header or shorter than its own nlmsg_len,
  // so a malformed tail is never handed to the handler.
  for (int left = static_cast<int>(datagram.size()); NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
    // Stray messages from an earlier request on the same socket carry an older sequence number and
    // are skipped here.
    if (message->nlmsg_seq != sequence) continue;
    auto reading = on_message(*message);
    if (!reading || *reading == Reading::Done) return reading;
  }
  return Reading::More;
}

// The source is left with fd -1, so its destructor closes nothing, and its next ask opens a new
// socket and resizes its emptied buffer.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), sequence_(other.sequence_), buffer_(std::move(other.buffer_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close_socket();
    fd_ = std::exchange(other.fd_, -1);
    sequence_ = other.sequence_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Socket::~Socket() { close_socket(); }

void Socket::close_socket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> Socket::open() {
  // Closes any earlier descriptor first, so reopening never leaks one.
  close_socket();
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) return std::unexpected(os_error("cannot open a socket-diagnostics socket", errno));
  // The kernel answers at once; a bound on the wait keeps a stuck answer from stopping accepts.
  const timeval wait{1, 0};
  // With SO_RCVTIMEO set, a blocked recvfrom fails after one second, and exchange returns that as
  // an error instead of waiting forever.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    const int code = errno;
    close_socket();
    return std::unexpected(os_error("cannot set the socket-diagnostics socket's time-out", code));
  }
  buffer_.resize(receive_buffer_bytes);
  return {};
}

// The socket stays closed after a failure, and this reopens it before the next request.
std::expected<void, std::string> Socket::ask(std::span<unsigned char> request, const MessageHandler& on_message) {
  if (fd_ < 0) {
    if (auto opened = open(); !opened) return opened;
  }
  auto answered = exchange(request, on_message);
  if (!answered) close_socket();
  return answered;
}

std::expected<void, std::string> Socket::exchange(std::span<unsigned char> request, const MessageHandler& on_message) {
  if (request.size() < sizeof(nlmsghdr)) return std::unexpected(std::string("a request shorter than its header"));
  // Pre-increment, so the first request on a Socket carries 1; the counter survives reopening the
  // descriptor.
  const std::uint32_t sequence = ++sequence_;
  nlmsghdr header;
  // The header is copied in and out because the caller's bytes need not be aligned for nlmsghdr.
  std::memcpy(&header, request.data(), sizeof header);
  header.nlmsg_seq = sequence;
  std::memcpy(request.data(), &header, sizeof header);

  sockaddr_nl kernel{};
  // nl_pid 0 addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(request.size())) {
    return std::unexpected(os_error("cannot send a request to the kernel", errno));
  }
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's full length, so a datagram larger than the 64
    // KiB buffer is caught below instead of being read half.
    const ssize_t got = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &from_length);
    if (got < 0) {
      // A signal during the wait retries the read; only a real error or the time-out ends it.
      if (errno == EINTR) continue;
      return std::unexpected(os_error("cannot read the kernel's answer", errno));
    }
    if (static_cast<std::size_t>(got) > buffer_.size()) return std::unexpected(std::string("an answer was cut"));
    auto reading = read_datagram(std::span(buffer_.data(), static_cast<std::size_t>(got)), from, from_length, sequence,
                                 on_message);
    if (!reading) return std::unexpected(reading.error());
    if (*reading == Reading::Done) return {};
  }
}

}  // namespace tarnwick_desktop::rpc::sock_diag
