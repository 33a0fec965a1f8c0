// The Pal capture handlers against a started privileged service on a socket of the test's own,
// with this test program as the service's one allowed client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/vornhelm/src/client/client_settings.hpp"
#include "pal/tests/support/fake_platform.hpp"

extern char** environ;

namespace pal {
namespace {

using rpc::service::PalService;
using rpc::service::Request;
namespace fs = std::filesystem;

// One vornhelm process in a temporary folder, stopped (and its exit checked) with the object.
class Vornhelm {
 public:
  Vornhelm() {
    socket_ = tree_.root() / "run" / "vornhelm.sock";
    fs::create_directories(socket_.parent_path());
    fs::create_directories(tree_.root() / "etc");
    const std::string self = fs::canonical("/proc/self/exe").string();
    ::setenv("TARNWICK_VORNHELM_SOCKET", socket_.c_str(), 1);
    ::setenv("TARNWICK_VORNHELM_ALLOWED_CLIENTS", self.c_str(), 1);
    ::setenv("TARNWICK_MACHINE_SETTINGS_DIR", (tree_.root() / "etc").c_str(), 1);
    ::setenv("TARNWICK_PROGRAM_DATA_DIR", (tree_.root() / "data").c_str(), 1);
    ::setenv("QEV_ZERUZ_ID", "capture-test-agent", 1);
    std::string binary = TARNWICK_BINARY_DIR "/desktop/vornhelm/vornhelm";
    char* argv[] = {binary.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    for (int i = 0; i < 600 && pid_ > 0 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vornhelm::client::ClientSettings settings;
    settings.socket_path = socket_.string();
    vornhelm::client::install_client_settings(settings);
  }
  ~Vornhelm() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service's exit status " << status;
  }
  bool started() const { return pid_ > 0 && fs::exists(socket_); }
  // The service has not ended by itself.
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  testing::TempTree tree_;
  fs::path socket_;
  pid_t pid_ = -1;
};

template <class Call>
auto handle_capture(Call call) {
  return testing::run_handler(call);
}

tarnwick::GetPcapLogsRequest capture_window(const std::string& interface, std::int64_t start, std::int64_t end) {
  tarnwick::GetPcapLogsRequest r;
  r.set_interface_name(interface);
  r.mutable_start()->set_tv_sec(start);
  r.mutable_end()->set_tv_sec(end);
  return r;
}

auto query_capture(const tarnwick::GetPcapLogsRequest& r) {
  return handle_capture([&](const PalService& s) { return s.get_pcap_between(Request<tarnwick::GetPcapLogsRequest>{{}, r}); });
}

void send_datagrams() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; ++i) ::sendto(fd, "capture me", 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST(CaptureHandlers, StartQueryAndStopThroughTheService) {
  Vornhelm service;
  ASSERT_TRUE(service.started());
  tarnwick::StartPcapRequest start;
  start.set_interface_name("lo");
  auto started = handle_capture([&](const PalService& s) { return s.start_pcap(Request<tarnwick::StartPcapRequest>{{}, start}); });
  ASSERT_TRUE(started.has_value()) << started.error().error_message();
  ASSERT_TRUE(service.running()) << "the service ended after its first exchange";

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  send_datagrams();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto captured = query_capture(capture_window("lo", now - 5, now + 5));
  ASSERT_TRUE(captured.has_value()) << captured.error().error_message();
  if (::geteuid() == 0) {
    // A ZIP archive (its local-file signature) holding the capture.
    ASSERT_TRUE(captured->has_result());
    EXPECT_EQ(captured->result().substr(0, 4), std::string("PK\x03\x04", 4));
  } else {
    // Without the right to capture, the service starts nothing and has nothing to give.
    EXPECT_FALSE(captured->has_result());
  }

  // Seconds past 2038 are a window like any other; a negative or a too large one is refused by the
  // service, never wrapped on the way.
  auto late = query_capture(capture_window("lo", 2200000000, 2200000010));
  ASSERT_TRUE(late.has_value()) << late.error().error_message();
  EXPECT_FALSE(late->has_result());
  const std::pair<tarnwick::GetPcapLogsRequest, std::string> refused[] = {
      {capture_window("lo", -1, now), "Operational error: Unable to convert start time -1: out of range integral type conversion attempted"},
      {capture_window("lo", now, 4294967296), "Operational error: Unable to convert end time 4294967296: out of range integral type conversion attempted"},
  };
  for (const auto& [request, text] : refused) {
    auto reply = query_capture(request);
    ASSERT_FALSE(reply.has_value()) << text;
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(reply.error().error_message(), text);
  }
  // A window without its ends asks nothing of the service.
  tarnwick::GetPcapLogsRequest open;
  open.set_interface_name("lo");
  auto nothing = query_capture(open);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_result());

  tarnwick::StopPcapRequest stop;
  stop.set_interface_name("lo");
  auto stopped = handle_capture([&](const PalService& s) { return s.end_pcap(Request<tarnwick::StopPcapRequest>{{}, stop}); });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().error_message();
  auto after = query_capture(capture_window("lo", now - 5, now + 5));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_result()) << "a stopped capture keeps nothing";
  EXPECT_TRUE(service.running());
}

TEST(CaptureHandlers, NoServiceListening) {
  testing::TempTree tree;
  vornhelm::client::ClientSettings settings;
  settings.socket_path = (tree.root() / "absent.sock").string();
  vornhelm::client::install_client_settings(settings);
  tarnwick::StartPcapRequest start;
  start.set_interface_name("lo");
  auto reply = handle_capture([&](const PalService& s) { return s.start_pcap(Request<tarnwick::StartPcapRequest>{{}, start}); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.error().error_message(),
            "Unexpected error: Failed to open vornhelm pipe after trying 10 times: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pal
