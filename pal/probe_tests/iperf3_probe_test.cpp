// iperf3 runs against a real `iperf3 -s` on an ephemeral loopback port.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/probe_tests/probe_env.hpp"
#include "pal/src/iperf3/handler.hpp"
#include "pal/src/iperf3/helper_protocol.hpp"
#include "testing/peak_growth.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The iperf3 helpers this process started that are still there (reaped ones are gone).
std::size_t helper_processes() {
  std::size_t n = 0;
  const std::string comm(pal::iperf3::kHelperFile.substr(0, 15));  // the kernel keeps 15 characters
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1) == comm && ppid == ::getpid()) ++n;
  }
  return n;
}

// Waits up to `limit` for every helper to be gone; whether they went.
bool helpers_gone_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (helper_processes() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether a helper ran while `work` did.
template <class F>
bool helper_seen_during(F&& work) {
  std::atomic<bool> done{false}, seen{false};
  std::thread watch([&] {
    while (!done) {
      if (helper_processes() != 0) seen = true;
      std::this_thread::sleep_for(20ms);
    }
  });
  work();
  done = true;
  watch.join();
  return seen;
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

  // A crafted server (crafted_iperf3.py) on a port of its own; its request.
  tarnwick::Iperf3::Request crafted(const std::string& mode, std::size_t size) {
    const auto port = free_port();
    crafted_.emplace(std::vector<std::string>{"/usr/bin/python3", TARNWICK_SOURCE_DIR "/pal/probe_tests/crafted_iperf3.py",
                                              "--port", std::to_string(port), "--mode", mode, "--size", std::to_string(size)});
    EXPECT_TRUE(wait_for_listener("127.0.0.1", port)) << "the crafted server did not start";
    auto r = req();
    r.set_port(port);
    return r;
  }

  unsigned short port_ = 0;
  std::optional<Peer> server_;
  std::optional<Peer> crafted_;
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

// What a server sends back as its results costs the helper, never the program: the program's own
// memory grows by at most 64 MiB during the call, and the helper is gone with it.
TEST_F(Iperf3Probe, HostileResultsCostTheProgramABoundedAmount) {
  struct Case {
    const char* mode;
    std::size_t size;
  };
  for (const Case c : {Case{"huge", 20'000'000}, Case{"declared", std::size_t{256} << 20}}) {
    SCOPED_TRACE(c.mode);
    const auto request = crafted(c.mode, c.size);
    tarnwick::testing::PeakGrowth growth;
    std::optional<rpc::service::Response<tarnwick::Iperf3::Response>> reply;
    EXPECT_TRUE(helper_seen_during([&] { reply = run(request); }));
    const std::size_t grown = growth.kib();
    ASSERT_TRUE(reply);
    EXPECT_LE(grown, 64u * 1024) << "grew by " << grown / 1024 << " MiB";
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_TRUE(reply->error().error_message().starts_with("iperf3 test failed: ")) << reply->error().error_message();
    EXPECT_TRUE(helpers_gone_within(2s));
  }
  const auto honest = run(req());
  EXPECT_TRUE(honest) << honest.error().error_message();
}

// A results reply whose "streams" array holds 300,000 entries keeps libiperf busy for minutes. The
// call ends at its deadline (here a cancellation, as the server emits it at a call's deadline), the
// helper is gone within 2 s of that, and a call 1 s later has the capture to itself.
TEST_F(Iperf3Probe, ManyStreamEntriesEndWithTheCall) {
  const auto hostile = crafted("streams", 600'000);
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<rpc::service::Response<tarnwick::Iperf3::Response>> cancelled;
  asio::co_spawn(io, harness_.service().iperf3(request(hostile)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto r) { cancelled = r; }));
  asio::steady_timer deadline(io, 4s);
  deadline.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(helper_seen_during([&] { io.run(); }));
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(helpers_gone_within(2s)) << "a cancelled call leaves no process behind";
  std::this_thread::sleep_until(ended + 1s);
  const auto next = run(req());
  EXPECT_TRUE(next) << next.error().error_message();
}

// The same server with no deadline: the run ends at its own bound (connect time-out, test time and
// receive bound: 5 s here), within 5 s of it, and says which bound it was.
TEST_F(Iperf3Probe, ManyStreamEntriesEndAtTheRunsBound) {
  const auto request = crafted("streams", 600'000);
  iperf3::ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = static_cast<std::uint16_t>(request.port());
  settings.duration = 1;
  const std::atomic<bool> never{false};
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::expected<iperf3::RunOutput, iperf3::RunError>> out;
  EXPECT_TRUE(helper_seen_during([&] { out = iperf3::run(settings, iperf3::RunLimits{2000, 2000}, never); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ((*out).error().failure, iperf3::RunFailure::Test);
  const std::string& text = (*out).error().text;
  EXPECT_TRUE(text == "the server stopped answering within the run's bound of 5 s" || text == "the client used up its CPU time limit of 5 s")
      << text;
  EXPECT_TRUE(helpers_gone_within(2s));
}

// A helper that answers any settings with one crafted outcome, named by TARNWICK_IPERF3_HELPER
// for as long as it lives.
class FakeHelper {
 public:
  explicit FakeHelper(const std::string& outcome) {
    char dir[] = "/tmp/tarnwick-fake-iperf3-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    std::ofstream(dir_ / "outcome", std::ios::binary) << outcome;
    const auto script = dir_ / "helper";
    std::ofstream(script) << "#!/bin/sh\nexec /bin/cat '" << (dir_ / "outcome").string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    if (const char* was = std::getenv(iperf3::kHelperVariable)) previous_ = was;
    ::setenv(iperf3::kHelperVariable, script.c_str(), 1);
  }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;
  ~FakeHelper() {
    if (previous_) ::setenv(iperf3::kHelperVariable, previous_->c_str(), 1);
    else ::unsetenv(iperf3::kHelperVariable);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> previous_;
};

// A compromised helper's outcome reaches the caller only in a form the reply can carry: an error
// of 16 MiB is repeated up to 1 KiB (never inside a character), and a report that is not UTF-8 ends
// the call as an unreadable capture does.
TEST(Iperf3Helper, HostileOutcomesAreCutOrRefused) {
  struct Case {
    std::string status;  // an error status line, or empty for a report that is not UTF-8
    std::string message;
  };
  // "x" then two-byte characters: byte 1024 is the second of one, so 1023 bytes are kept.
  std::string body = "x";
  while (body.size() < iperf3::kReportLimit) body += "\xc3\xa9";
  const std::string kept = body.substr(0, 1023) + " [cut]";
  const Case cases[] = {
      {"test", "iperf3 test failed: " + kept},
      {"capture-start", "failed to start iperf3 stdout capture: " + kept},
      {"capture-read", "failed to read iperf3 captured stdout: " + kept},
      {"", "failed to read iperf3 captured stdout: stream did not contain valid UTF-8"},
  };
  Harness harness;
  tarnwick::Iperf3::Request r;
  r.set_target("127.0.0.1");
  r.set_port(5201);
  r.set_duration(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.empty() ? "report" : c.status);
    // An error fills all that the helper may send: 16 MiB.
    const FakeHelper helper(c.status.empty() ? std::string("ok\n1\n1000 0 1\n[ ID] Interval \xff\xfe\n")
                                             : (c.status + "\n" + body).substr(0, iperf3::kReportLimit));
    const auto reply = harness.run(harness.service().iperf3(request(r)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(reply.error().error_message().size(), c.message.size());
    EXPECT_TRUE(reply.error().error_message() == c.message) << reply.error().error_message().substr(0, 200);
  }
}

}  // namespace
}  // namespace pal::probe_tests
