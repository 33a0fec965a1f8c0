// A NETLINK_SOCK_DIAG socket: the kernel's own account of the TCP sockets on this machine, asked
// one request at a time.
//
// Only the kernel's messages (sender port 0) that carry the request's sequence number are read as
// its answer; anything else that reaches the socket is skipped. Whatever goes wrong, the next
// request starts on a fresh socket, so that the rest of an answer given up on is never read as the
// next one's.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_desktop::rpc::sock_diag {

// What a message of the answer leaves to read.
enum class Reading { More, Done };

// Gets each message of the answer, NLMSG_ERROR included (kernel_error reads it).
using MessageHandler = std::function<std::expected<Reading, std::string>(const nlmsghdr& message)>;

// One datagram that reached the socket, from `from`: hands the messages of the answer to
// `sequence` to `on_message` until it is done. More when the datagram does not end the answer (or
// is not part of it at all).
std::expected<Reading, std::string> read_datagram(std::span<const unsigned char> datagram, const sockaddr_nl& from,
                                                  socklen_t from_length, std::uint32_t sequence,
                                                  const MessageHandler& on_message);

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Opens the socket; fails with the text of what could not be set up.
  std::expected<void, std::string> open();

  // Sends `request` (a whole netlink message, whose sequence number is set here) and reads the
  // answer until `on_message` is done with it. A time-out on the wait (a second) is a failure.
  std::expected<void, std::string> ask(std::span<unsigned char> request, const MessageHandler& on_message);

 private:
  std::expected<void, std::string> exchange(std::span<unsigned char> request, const MessageHandler& on_message);
  void close_socket();

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  std::vector<unsigned char> buffer_;
};

// The error an NLMSG_ERROR message carries, as an errno value (EBADMSG for one too short to say).
int kernel_error(const nlmsghdr& message);

std::string os_error(std::string_view what, int code);

}  // namespace tarnwick_desktop::rpc::sock_diag
