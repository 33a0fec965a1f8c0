// iperf3 runs against a real `iperf3 -s` on an ephemeral loopback port.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/probe_tests/probe_env.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

namespace pal::probe_tests {
namespace {

using namespace std::chrono_literals;

// The descriptors this process holds open (the listing's own included, the same each time).
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class Iperf3Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ISOLATED();
    port_ = free_port();
    server_.emplace(std::vector<std::string>{"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port_)});
    ASSERT_TRUE(wait_for_listener("127.0.0.1", port_)) << "iperf3 -s did not start";
    std::this_thread::sleep_for(200ms);  // let the server settle after the probe connection
  }

  tarnwick::Iperf3::Request req(int protocol = 0, bool reverse = false, std::uint32_t duration = 1) const {
    tarnwick::Iperf3::Request r;
    r.set_target("127.0.0.1");
    r.set_port(port_);
    r.set_protocol(protocol);
    r.set_reverse(reverse);
    r.set_duration(duration);
    return r;
  }

  rpc::service::Response<tarnwick::Iperf3::Response> run(const tarnwick::Iperf3::Request& r) {
    return harness_.run(harness_.service().iperf3(request(r)));
  }

  // A run, retried while an abandoned run still holds the output capture.
  rpc::service::Response<tarnwick::Iperf3::Response> run_when_free(const tarnwick::Iperf3::Request& r) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto reply = run(r);
      if (reply || reply.error().error_message().find("Redirect already exists.") == std::string::npos ||
          std::chrono::steady_clock::now() > until)
        return reply;
      std::this_thread::sleep_for(200ms);
    }
  }

  unsigned short port_ = 0;
  std::optional<Peer> server_;
  Harness harness_;
};

TEST_F(Iperf3Probe, ForwardAndReverseTcp) {
  const auto forward = run(req());
  ASSERT_TRUE(forward) << forward.error().error_message();
  EXPECT_GT(forward->tx_bytes(), 0u);
  EXPECT_EQ(forward->rx_bytes(), 0u);
  EXPECT_EQ(forward->upload_speed_bps(), forward->tx_bytes() * 8);  // over the requested second
  EXPECT_GT(forward->elapsed_time_seconds(), 0.5f);
  EXPECT_NE(forward->stdout().find("[ ID] Interval           Transfer     Bitrate         Retr  Cwnd\n"), std::string::npos)
      << forward->stdout();

  const auto reverse = run_when_free(req(0, true));
  ASSERT_TRUE(reverse) << reverse.error().error_message();
  EXPECT_GT(reverse->rx_bytes(), 0u);
  EXPECT_EQ(reverse->tx_bytes(), 0u);
  EXPECT_GT(reverse->download_speed_bps(), 0u);
  EXPECT_EQ(reverse->upload_speed_bps(), 0u);
  EXPECT_NE(reverse->stdout().find("[ ID] Interval           Transfer     Bitrate\n"), std::string::npos) << reverse->stdout();
}

TEST_F(Iperf3Probe, UdpAtTheDefaultRate) {
  const auto udp = run(req(1));
  ASSERT_TRUE(udp) << udp.error().error_message();
  EXPECT_GT(udp->upload_speed_bps(), 500'000u);  // about 1 Mbit/s
  EXPECT_LT(udp->upload_speed_bps(), 2'000'000u);
  EXPECT_NE(udp->stdout().find("Jitter    Lost/Total Datagrams\n"), std::string::npos) << udp->stdout();
}

TEST_F(Iperf3Probe, ArgumentErrorsAndUnreachableServers) {
  auto bad = req();
  bad.set_port(70000);
  const auto refused = run(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), "invalid configuration: port must be in range 1..=65535");

  auto closed = req();
  closed.set_port(free_port());
  const auto failed = run(closed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(failed.error().error_message().starts_with("iperf3 test failed: ")) << failed.error().error_message();

  ASSERT_EQ(shell("nft add table inet iperf_test && nft add chain inet iperf_test input "
                  "'{ type filter hook input priority 0; }' && nft add rule inet iperf_test input ip daddr 127.0.0.99 drop"),
            0);
  auto silent = req();
  silent.set_target("127.0.0.99");
  const auto start = std::chrono::steady_clock::now();
  const auto timed_out = run(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().error_message().starts_with("iperf3 test failed: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the connect wait is bounded
}

TEST_F(Iperf3Probe, RunsGoodAndFailedLeaveNoDescriptorBehind) {
  auto closed = req();
  closed.set_port(free_port());
  const auto first = run(req());
  ASSERT_TRUE(first) << first.error().error_message();
  // Whatever the first run sets up once for the process is there from now on.
  const std::size_t after_one = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    const auto good = run_when_free(req());
    EXPECT_TRUE(good) << good.error().error_message();
    EXPECT_FALSE(run(closed));
  }
  EXPECT_EQ(open_descriptors(), after_one);
}

TEST_F(Iperf3Probe, OverlappingRunsShareOneCapture) {
  asio::io_context io;
  std::optional<rpc::service::Response<tarnwick::Iperf3::Response>> first, second;
  asio::co_spawn(io, harness_.service().iperf3(request(req(0, false, 2))), [&](std::exception_ptr, auto r) { first = r; });
  asio::steady_timer later(io, 500ms);
  later.async_wait([&](asio::error_code) {
    asio::co_spawn(io, harness_.service().iperf3(request(req())), [&](std::exception_ptr, auto r) { second = r; });
  });
  io.run();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(*first) << first->error().error_message();
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(second->error().error_message(), "failed to start iperf3 stdout capture: Redirect already exists.");
  const auto after = run(req());
  EXPECT_TRUE(after) << after.error().error_message();
}

TEST_F(Iperf3Probe, CancelledRunStopsAndReleasesTheCapture) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<rpc::service::Response<tarnwick::Iperf3::Response>> cancelled;
  asio::co_spawn(io, harness_.service().iperf3(request(req(0, false, 60))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto r) { cancelled = r; }));
  asio::steady_timer later(io, 1s);
  later.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The abandoned run ends on its own within moments and gives the capture back.
  const auto next = run_when_free(req());
  EXPECT_TRUE(next) << next.error().error_message();
}

}  // namespace
}  // namespace pal::probe_tests
