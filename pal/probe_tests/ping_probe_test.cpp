// TCP and ICMP pings against loopback peers in the test's own network namespace; silent targets are
// addresses whose packets the namespace's firewall drops on the way in.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/probe_tests/probe_env.hpp"
#include "runtime/src/utils/log.hpp"

#include <asio/ip/tcp.hpp>

#include <chrono>

namespace pal::probe_tests {
namespace {

using namespace std::chrono_literals;

// Each test first skips unless the process is isolated, then installs firewall rules. The two
// helpers build a request, run the service's handler to completion through the harness and return
// the response.
class PingProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp returns here and the test body is skipped, so the nft rules are only
    // ever installed inside the isolated namespace.
    SKIP_UNLESS_ISOLATED();
    // 127.0.0.99 never answers: whatever reaches it is dropped; 127.0.0.98 rejects TCP with a reset.
    ASSERT_EQ(shell("nft -f - <<'EOF'\n"
                    "table inet probe_test {\n"
                    "  chain input {\n"
                    "    type filter hook input priority 0;\n"
                    "    ip daddr 127.0.0.99 drop\n"
                    "    ip daddr 127.0.0.98 tcp flags syn reject with tcp reset\n"
                    "  }\n"
                    "}\n"
                    "EOF"),
              0);
  }

  // An optional argument is set in the request only when given, so an omitted timeout, TOS or
  // interval stays unset. The value harness_.run returns is dereferenced to give the response.
  tarnwick::TcpPing::Response tcp(const std::string& ip, std::uint32_t port, std::uint32_t n,
                                  std::optional<std::uint64_t> timeout = std::nullopt,
                                  std::optional<std::uint32_t> tos = std::nullopt,
                                  std::optional<std::uint64_t> interval = std::nullopt) {
    tarnwick::TcpPing::Request r;
    r.set_target_ip(ip);
    r.set_target_port(port);
    r.set_num_packets(n);
    if (timeout) r.set_timeout(*timeout);
    if (tos) r.set_tos(*tos);
    if (interval) r.set_interval_ms(*interval);
    return *harness_.run(harness_.service().tcp_ping(request(r)));
  }

  // Unlike tcp, every field is always set; the defaults are a 2000 timeout and 32 bytes of data.
  tarnwick::IcmpPing::Response icmp(const std::string& target, std::uint32_t count, std::uint64_t timeout = 2000,
                                    std::uint32_t size = 32) {
    tarnwick::IcmpPing::Request r;
    r.set_target(target);
    r.set_count(count);
    r.set_timeout(timeout);
    r.set_packetsize(size);
    return *harness_.run(harness_.service().icmp_ping(request(r)));
  }

  Harness harness_;
};

// A listener that accepts every connection, on an ephemeral port of the given address.
struct Listener {
  // Port 0 lets the kernel choose a free port, which port() reads back. The io_context never runs
  // and accept is never called: after listen() the kernel completes handshakes into the backlog,
  // which a TCP ping needs.
  explicit Listener(const std::string& address)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {
    acceptor.listen();
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
};

TEST_F(PingProbe, TcpToAListener) {
  Listener v4("127.0.0.1");
  // Three probes with TOS 0x28 and a 10 ms interval; each must succeed with a round-trip time and
  // a source port within 49152..65534.
  const auto r = tcp("127.0.0.1", v4.port(), 3, std::nullopt, 0x28, 10);
  ASSERT_TRUE(r.has_success());
  EXPECT_EQ(r.target_ip(), "127.0.0.1");
  EXPECT_EQ(r.success().items_size(), 3);
  EXPECT_EQ(r.success().mtr_received_packets(), 3u);
  EXPECT_EQ(r.success().mtr_sent_packets(), 3u);
  EXPECT_EQ(r.success().mtr_dropped_packets(), 0u);
  for (const auto& item : r.success().items()) {
    EXPECT_TRUE(item.has_rtt_ms());
    EXPECT_GE(item.source_port(), 49152u);
    EXPECT_LE(item.source_port(), 65534u);
  }
  // The port text as given: only its low 16 bits reach the socket.
  const auto wide = tcp("127.0.0.1", v4.port() + 65536u, 1);
  EXPECT_EQ(wide.target_port(), v4.port() + 65536u);
  EXPECT_EQ(wide.success().mtr_received_packets(), 1u);

  Listener v6("::1");
  tarnwick::log::Capture capture;
  // The same TOS against an IPv6 target still succeeds; the capture counts one warning per packet,
  // two here.
  const auto six = tcp("::1", v6.port(), 2, std::nullopt, 0x28);
  EXPECT_EQ(six.success().mtr_received_packets(), 2u);
  EXPECT_EQ(capture.with_message("TOS is not supported for IPv6 TCP ping targets; requested TOS value will be ignored").size(), 2u);
}

TEST_F(PingProbe, TcpFailures) {
  // free_port gives a port with no listener, so both connects are refused; each item reports
  // TARGET_UNREACHABLE and both count as dropped.
  const auto closed = tcp("127.0.0.1", free_port(), 2);
  ASSERT_TRUE(closed.has_success());
  EXPECT_EQ(closed.success().mtr_received_packets(), 0u);
  EXPECT_EQ(closed.success().mtr_dropped_packets(), 2u);
  for (const auto& item : closed.success().items()) EXPECT_EQ(item.error(), tarnwick::TARGET_UNREACHABLE);
  EXPECT_EQ(tcp("127.0.0.98", 80, 1).success().items(0).error(), tarnwick::TARGET_UNREACHABLE);

  const auto start = std::chrono::steady_clock::now();
  tarnwick::log::Capture capture;
  const auto silent = tcp("127.0.0.99", 80, 2, 300);
  // Two 300 ms timeouts must take at least 550 ms in all, which attempts run at the same time
  // (about 300 ms) could not reach.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
  EXPECT_EQ(silent.success().items(1).error(), tarnwick::TARGET_UNREACHABLE);
  EXPECT_EQ(capture.with_message("Connection to 127.0.0.99:80 timed out after 300 ms").size(), 2u);

  // A name, a bracketed address and an empty string each fail with reason 1, and the response
  // still echoes the target and the port above 65535 as given.
  for (const std::string bad : {"localhost", "[::1]", ""}) {
    const auto r = tcp(bad, 65616, 1);
    EXPECT_EQ(r.failure().failure_reason(), 1) << bad;
    EXPECT_EQ(r.target_ip(), bad);
    EXPECT_EQ(r.target_port(), 65616u);
  }
  // Zero packets is not a failure: success with no items.
  const auto none = tcp("127.0.0.1", 80, 0);
  ASSERT_TRUE(none.has_success());
  EXPECT_EQ(none.success().items_size(), 0);
}

TEST_F(PingProbe, IcmpLoopback) {
  const auto v4 = icmp("127.0.0.1", 3);
  ASSERT_TRUE(v4.has_success()) << v4.DebugString();
  EXPECT_EQ(v4.success().mtr_received_packets(), 3u);
  EXPECT_EQ(v4.success().mtr_sent_packets(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& item = v4.success().items(i);
    EXPECT_EQ(item.icmp_sequence(), static_cast<unsigned>(i));
    EXPECT_EQ(item.byte_count(), 40u);  // the 8-byte header and 32 bytes of data
    EXPECT_EQ(item.ttl(), 64u);
    EXPECT_EQ(item.ip_address(), "127.0.0.1");
    EXPECT_TRUE(item.has_rtt_ms());
  }
  // Size 0 on IPv6: only the 8-byte header is counted, and the reported ttl is 0.
  const auto v6 = icmp("::1", 2, 2000, 0);
  ASSERT_TRUE(v6.has_success()) << v6.DebugString();
  EXPECT_EQ(v6.success().mtr_received_packets(), 2u);
  EXPECT_EQ(v6.success().items(1).icmp_sequence(), 1u);
  EXPECT_EQ(v6.success().items(1).ttl(), 0u);
  EXPECT_EQ(v6.success().items(1).byte_count(), 8u);
  EXPECT_EQ(v6.success().items(1).ip_address(), "::1");
}

TEST_F(PingProbe, IcmpSilentTargetAndRefusals) {
  const auto silent = icmp("127.0.0.99", 2, 300, 24);
  ASSERT_TRUE(silent.has_success());
  EXPECT_EQ(silent.success().mtr_received_packets(), 0u);
  EXPECT_EQ(silent.success().mtr_dropped_packets(), 2u);
  for (const auto& item : silent.success().items()) {
    EXPECT_EQ(item.error(), 3);
    EXPECT_EQ(item.ttl(), 255u);
    EXPECT_EQ(item.byte_count(), 24u);
    EXPECT_EQ(item.ip_address(), "127.0.0.99");
  }
  // A full-form IPv6 target is echoed as written in target(), while the item reports the
  // compressed ::1.
  const auto upper = icmp("0:0:0:0:0:0:0:1", 1);
  EXPECT_EQ(upper.target(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(upper.success().items(0).ip_address(), "::1");

  // A name is refused with reason 2 and a zero count with reason 0.
  EXPECT_EQ(icmp("localhost", 1).failure().failure_reason(), 2);
  EXPECT_EQ(icmp("127.0.0.1", 0).failure().failure_reason(), 0);
  tarnwick::log::Capture capture;
  const auto wide = icmp("127.0.0.1", 65537);  // would wrap to a single echo
  EXPECT_EQ(wide.failure().failure_reason(), 0);
  bool warned = false;
  // Any WARN-level event in the capture satisfies the check; its text is not matched.
  for (const auto& e : capture.events()) warned = warned || e.level == tarnwick::log::Level::Warn;
  EXPECT_TRUE(warned);
}

TEST_F(PingProbe, IcmpOverlappingCallsTakeOnlyTheirOwnReplies) {
  tarnwick::IcmpPing::Request r;
  r.set_target("127.0.0.1");
  r.set_count(5);
  r.set_timeout(2000);
  r.set_packetsize(16);
  r.set_interval_ms(20);
  asio::io_context io;
  std::vector<tarnwick::IcmpPing::Response> replies;
  // Two handler calls with one request share one io_context and so overlap in time; each must get
  // all five replies numbered 0 to 4, showing neither takes the other's echoes.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, harness_.service().icmp_ping(request(r)),
                   [&](std::exception_ptr, auto reply) { replies.push_back(*reply); });
  io.run();
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.has_success());
    EXPECT_EQ(reply.success().mtr_received_packets(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reply.success().items(i).icmp_sequence(), static_cast<unsigned>(i));
  }
}

}  // namespace
}  // namespace pal::probe_tests
