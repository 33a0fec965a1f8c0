// The local RPC port's own accept loop on real loopback sockets: which connections the kernel
// reports as held, the limit on those handed over, and the warnings about the ones refused, on a
// clock the test drives.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/shell/src/rpc/connection_acceptor.hpp"
#include "desktop/shell/src/rpc/port_connections.hpp"
#include "desktop/shell/tests/captured_log.hpp"
#include "desktop/shell/tests/eventually.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::rpc {
namespace {

using tarnwick_desktop::testing::eventually;
constexpr const char* refused_warning = "Refused connections to the RPC port over its limit";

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
Fd listener(std::uint16_t& port, bool non_blocking = false) {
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

Fd connect_to(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// Whether the server closed this client's connection (a reset or an end of stream).
bool closed_by_server(const Fd& client) {
  pollfd p{client.fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  return ::recv(client.fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::size_t held(PortConnections& connections) {
  auto n = connections.count();
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
  return n.value_or(999);
}

TEST(PortConnections, CountsTheSocketsADescriptorHoldsWhateverTheirState) {
  std::uint16_t port = 0;
  Fd listening = listener(port);
  auto opened = PortConnections::open(port);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  PortConnections& connections = *opened;
  EXPECT_EQ(held(connections), 0u) << "the listening socket is not a connection";

  std::vector<Fd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(port));
  EXPECT_EQ(held(connections), 0u) << "connections not yet accepted cost the process nothing";

  Fd first(::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC));
  Fd second(::accept4(listening.fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(held(connections), 2u);

  // The peer closes: the accepted socket waits in CLOSE_WAIT, its descriptor still open.
  clients[0] = Fd();
  EXPECT_TRUE(eventually([&] {
    char byte;
    return ::recv(first.fd, &byte, 1, MSG_DONTWAIT) == 0;
  }));
  EXPECT_EQ(held(connections), 2u) << "a connection half-closed by its peer still holds a descriptor";

  // Closed here: what the kernel still keeps of it belongs to no descriptor.
  second = Fd();
  EXPECT_EQ(held(connections), 1u);

  // Connections of another port are not this port's.
  std::uint16_t other_port = 0;
  Fd other = listener(other_port);
  Fd other_client = connect_to(other_port);
  Fd other_accepted(::accept4(other.fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(held(connections), 1u);
}

TEST(ConnectionAcceptor, HandsOverUpToTheLimitRefusesTheRestAndWarnsOnceAMinute) {
  testing_support::CapturedLog log("tarnwick_desktop::rpc");
  tarnwick::utils::ManualMonotonicClock clock;
  std::uint16_t port = 0;
  Fd listening = listener(port, true);
  auto connections = PortConnections::open(port);
  ASSERT_TRUE(connections.has_value()) << connections.error();

  std::mutex mutex;
  std::vector<Fd> handed;
  std::atomic<std::size_t> handed_count{0};
  AcceptSettings settings;
  settings.connection_limit = 2;
  auto acceptor = std::make_unique<ConnectionAcceptor>(listening.release(), std::move(*connections), settings,
                                                       [&](int fd) {
                                                         std::lock_guard lock(mutex);
                                                         handed.emplace_back(fd);
                                                         ++handed_count;
                                                       },
                                                       clock);
  ASSERT_TRUE(acceptor->start().has_value());
  auto warnings = [&] {
    std::vector<std::string> counts;
    for (const auto& e : log.events())
      if (e.message == refused_warning) counts.push_back(*e.field("count"));
    return counts;
  };

  Fd a = connect_to(port);
  Fd b = connect_to(port);
  ASSERT_TRUE(eventually([&] { return handed_count == 2; }));
  Fd c = connect_to(port);
  EXPECT_TRUE(closed_by_server(c)) << "one over the limit is closed at once";
  ASSERT_TRUE(eventually([&] { return warnings().size() == 1; }));
  EXPECT_EQ(warnings(), std::vector<std::string>{"1"});

  // Within the minute further refusals are only counted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed_by_server(connect_to(port)));
  EXPECT_EQ(warnings().size(), 1u);

  clock.advance(std::chrono::minutes(1));
  EXPECT_TRUE(closed_by_server(connect_to(port)));
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  EXPECT_EQ(warnings()[1], "4") << "the three only counted and this one";
  EXPECT_EQ(handed_count, 2u);

  // A slot given back (the server closes a connection it held) serves the next connection.
  {
    std::lock_guard lock(mutex);
    handed.erase(handed.begin());
  }
  // Once the count that found the port full no longer stands.
  clock.advance(std::chrono::seconds(1));
  Fd d = connect_to(port);
  EXPECT_TRUE(eventually([&] { return handed_count == 3; }));

  // Destroying it stops the loop: nothing is accepted any more.
  acceptor.reset();
  sockaddr_in a_addr{};
  a_addr.sin_family = AF_INET;
  a_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a_addr.sin_port = htons(port);
  Fd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_NE(::connect(late.fd, reinterpret_cast<sockaddr*>(&a_addr), sizeof a_addr), 0) << "the listener is closed";
}

}  // namespace
}  // namespace tarnwick_desktop::rpc
