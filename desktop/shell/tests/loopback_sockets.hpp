// Loopback TCP sockets for the tests of the local RPC port's accept loop: a listener, clients of
// each kind the port meets, and whether the server closed one.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace tarnwick_desktop::testing_support {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Listening on 127.0.0.1 at a port the system picks.
inline Fd listener(std::uint16_t& port, bool non_blocking = false) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.fd, 128), 0);
  EXPECT_EQ(::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  port = ntohs(a.sin_port);
  return s;
}

struct ClientKind {
  // An IPv6 socket connected to ::ffff:127.0.0.1, as gRPC's own clients connect.
  bool dual_stack = false;
  // The local address it binds first (IPv4 only), say 127.0.0.2.
  const char* bind_address = nullptr;
  // The socket made under this fsuid (needs CAP_SETUID): the kernel then reports it as its owner.
  std::optional<uid_t> as_uid;
  // The device it is bound to with SO_BINDTODEVICE, as `curl --interface lo` does.
  const char* device = nullptr;

  ClientKind dual() const {
    ClientKind k = *this;
    k.dual_stack = true;
    return k;
  }
  ClientKind bound_to(const char* address) const {
    ClientKind k = *this;
    k.bind_address = address;
    return k;
  }
  ClientKind as(uid_t uid) const {
    ClientKind k = *this;
    k.as_uid = uid;
    return k;
  }
  ClientKind bound_to_device(const char* name) const {
    ClientKind k = *this;
    k.device = name;
    return k;
  }
};

// Whether this process can make sockets under another fsuid.
inline bool can_change_fsuid() { return ::geteuid() == 0; }

inline Fd connect_client(std::uint16_t port, const ClientKind& kind = {}) {
  if (kind.as_uid) ::setfsuid(*kind.as_uid);
  Fd s(::socket(kind.dual_stack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (kind.as_uid) ::setfsuid(::geteuid());
  if (kind.device) {
    EXPECT_EQ(::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, kind.device, std::strlen(kind.device)), 0);
  }
  if (kind.dual_stack) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
    a.sin6_port = htons(port);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  if (kind.bind_address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, kind.bind_address, &local.sin_addr), 1);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

inline Fd connect_to(std::uint16_t port) { return connect_client(port); }

// Closes the client with a reset instead of an end of stream.
inline void reset(Fd& client) {
  const linger abort_on_close{1, 0};
  EXPECT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  client = Fd();
}

// Whether the server closed this client's connection (a reset or an end of stream).
inline bool closed_by_server(const Fd& client) {
  pollfd p{client.fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  return ::recv(client.fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace tarnwick_desktop::testing_support
