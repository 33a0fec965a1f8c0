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
#include "desktop/shell/tests/loopback_sockets.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::rpc {
namespace {

using tarnwick_desktop::testing::eventually;
using namespace tarnwick_desktop::testing_support;
constexpr const char* refused_warning = "Refused connections to the RPC port over its limit";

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

// A listening port whose accept loop runs on a clock the test drives; the connections it hands
// over are kept open here.
struct AcceptingPort {
  tarnwick::utils::ManualMonotonicClock clock;
  std::uint16_t port = 0;
  Fd listening{listener(port, true)};
  std::mutex mutex;
  std::vector<Fd> handed;
  std::atomic<std::size_t> handed_count{0};
  std::unique_ptr<ConnectionAcceptor> acceptor;

  // Starts accepting, with at most `limit` connections held.
  void start(std::size_t limit) {
    auto connections = PortConnections::open(port);
    ASSERT_TRUE(connections.has_value()) << connections.error();
    auto peers = PeerOwners::open(port);
    ASSERT_TRUE(peers.has_value()) << peers.error();
    AcceptSettings settings;
    settings.connection_limit = limit;
    acceptor = std::make_unique<ConnectionAcceptor>(listening.release(), std::move(*peers), std::move(*connections),
                                                    settings,
                                                    [this](int fd) {
                                                      std::lock_guard lock(mutex);
                                                      handed.emplace_back(fd);
                                                      ++handed_count;
                                                    },
                                                    clock);
    ASSERT_TRUE(acceptor->start().has_value());
  }
};

TEST(ConnectionAcceptor, HandsOverUpToTheLimitRefusesTheRestAndWarnsOnceAMinute) {
  testing_support::CapturedLog log("tarnwick_desktop::rpc");
  AcceptingPort accepting;
  auto& [clock, port, listening, mutex, handed, handed_count, acceptor] = accepting;
  ASSERT_NO_FATAL_FAILURE(accepting.start(2));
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


// Only the program's own account is served: whoever else connects is refused before the count, so
// that no number of such connections keeps the account's own from a slot. Connections whose owner
// cannot be told (closed or reset before the accept) are refused too. All are made before the
// loop starts, so that none races it.
TEST(ConnectionAcceptor, HandsOverOnlyTheAccountsOwnConnectionsAndNeverCountsTheOthers) {
  if (!can_change_fsuid()) GTEST_SKIP() << "needs root, to connect as another account";
  constexpr uid_t other_uid = 61234;
  constexpr const char* other_warning = "Refused connections to the RPC port from another account";
  testing_support::CapturedLog log("tarnwick_desktop::rpc");
  AcceptingPort accepting;
  auto& [clock, port, listening, mutex, handed, handed_count, acceptor] = accepting;

  Fd closed = connect_client(port);
  closed = Fd();
  Fd was_reset = connect_client(port);
  reset(was_reset);
  Fd other = connect_client(port, ClientKind().as(other_uid));
  Fd other_dual = connect_client(port, ClientKind().dual().as(other_uid));
  Fd own = connect_client(port, ClientKind().dual());

  ASSERT_NO_FATAL_FAILURE(accepting.start(1));
  EXPECT_TRUE(closed_by_server(other));
  EXPECT_TRUE(closed_by_server(other_dual));
  ASSERT_TRUE(eventually([&] { return handed_count == 1; })) << "the four refused took no slot of the one";

  auto reports = [&] {
    std::vector<tarnwick::log::Event> found;
    for (const auto& e : log.events())
      if (e.message == other_warning) found.push_back(e);
    return found;
  };
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].level, tarnwick::log::Level::Warn);
  EXPECT_EQ(reports()[0].fields, (tarnwick::log::Fields{{"count", "1"}})) << "no owner was found for the first";

  clock.advance(std::chrono::minutes(1));
  Fd late = connect_client(port, ClientKind().as(other_uid));
  EXPECT_TRUE(closed_by_server(late));
  ASSERT_TRUE(eventually([&] { return reports().size() == 2; }));
  EXPECT_EQ(reports()[1].fields, (tarnwick::log::Fields{{"count", "4"}, {"uid", std::to_string(other_uid)}}));
  for (const auto& e : log.events()) EXPECT_NE(e.message, refused_warning) << "none of them was counted";
  EXPECT_EQ(handed_count, 1u);
}

}  // namespace
}  // namespace tarnwick_desktop::rpc
