// The Pal capture handlers against a started privileged service on a socket of the test's own,
// with this test program as the service's one allowed client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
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

// Declared for posix_spawn below, which hands this process's whole environment to the service,
// including the variables set just before the spawn.
extern char** environ;

namespace pal {
namespace {

using rpc::service::PalService;
using rpc::service::Request;
namespace fs = std::filesystem;

// One vornhelm process in a temporary folder, stopped (and its exit checked) with the object.
class Vornhelm {
 public:
  // Each variable is set in this process before spawning so that the child inherits it; the
  // socket, settings and data folders all sit under the temporary tree.
  Vornhelm() {
    socket_ = tree_.root() / "run" / "vornhelm.sock";
    fs::create_directories(socket_.parent_path());
    fs::create_directories(tree_.root() / "etc");
    // Resolves the /proc link to this test program's real path, which is then named as the only
    // allowed client.
    const std::string self = fs::canonical("/proc/self/exe").string();
    ::setenv("TARNWICK_VORNHELM_SOCKET", socket_.c_str(), 1);
    ::setenv("TARNWICK_VORNHELM_ALLOWED_CLIENTS", self.c_str(), 1);
    ::setenv("TARNWICK_MACHINE_SETTINGS_DIR", (tree_.root() / "etc").c_str(), 1);
    ::setenv("TARNWICK_PROGRAM_DATA_DIR", (tree_.root() / "data").c_str(), 1);
    ::setenv("QEV_ZERUZ_ID", "capture-test-agent", 1);
    std::string binary = TARNWICK_BINARY_DIR "/desktop/vornhelm/vornhelm";
    char* argv[] = {binary.data(), nullptr};
    // A failed spawn leaves pid_ at -1, so started() is false and the destructor neither signals
    // nor waits.
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Polls every 50 ms for up to 600 rounds, about 30 seconds, until the service has made its
    // socket; a failed spawn skips the wait.
    for (int i = 0; i < 600 && pid_ > 0 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Points this process's client at the socket the service was told to listen on.
    vornhelm::client::ClientSettings settings;
    settings.socket_path = socket_.string();
    vornhelm::client::install_client_settings(settings);
  }
  ~Vornhelm() {
    // Nothing was started, so there is nothing to stop or reap.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The wait blocks, so a service that ignores SIGTERM hangs the test; a pass needs a normal
    // exit with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service's exit status " << status;
  }
  // Both checks are needed, because a spawned process that has not yet made its socket cannot be
  // reached.
  bool started() const { return pid_ > 0 && fs::exists(socket_); }
  // The service has not ended by itself.
  bool running() const {
    int status = 0;
    // With WNOHANG, waitpid returns 0 only while the child is still running.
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

// Only whole seconds are set; the nanosecond parts keep their defaults.
tarnwick::GetPcapLogsRequest capture_window(const std::string& interface, std::int64_t start, std::int64_t end) {
  tarnwick::GetPcapLogsRequest r;
  r.set_interface_name(interface);
  r.mutable_start()->set_tv_sec(start);
  r.mutable_end()->set_tv_sec(end);
  return r;
}

auto query_capture(const tarnwick::GetPcapLogsRequest& r) {
  // The request is wrapped with empty metadata as Request's first member.
  return handle_capture([&](const PalService& s) { return s.get_pcap_between(Request<tarnwick::GetPcapLogsRequest>{{}, r}); });
}

void send_datagrams() {
  // Sends three 10-byte UDP datagrams to loopback so the capture on "lo" has traffic to record;
  // nothing has to receive them.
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
  // Starts a capture on the loopback interface through the running service.
  auto started = handle_capture([&](const PalService& s) { return s.start_pcap(Request<tarnwick::StartPcapRequest>{{}, start}); });
  ASSERT_TRUE(started.has_value()) << started.error().error_message();
  // Makes sure the service did not exit after handling its first request.
  ASSERT_TRUE(service.running()) << "the service ended after its first exchange";

  // The current time in epoch seconds; the queried window runs from five seconds before it to five
  // seconds after.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  send_datagrams();
  // Gives the capture 300 ms to record the datagrams before they are asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto captured = query_capture(capture_window("lo", now - 5, now + 5));
  ASSERT_TRUE(captured.has_value()) << captured.error().error_message();
  // Only a service running as root can capture, so the expected reply depends on this process's
  // effective user.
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
  // 2200000000 is above the signed 32-bit maximum of 2147483647 and is still accepted, while -1
  // and 4294967296 (2^32) are refused below.
  ASSERT_TRUE(late.has_value()) << late.error().error_message();
  EXPECT_FALSE(late->has_result());
  // Each pair holds a window and the exact error text the service gives for it.
  const std::pair<tarnwick::GetPcapLogsRequest, std::string> refused[] = {
      {capture_window("lo", -1, now), "Operational error: Unable to convert start time -1: out of range integral type conversion attempted"},
      {capture_window("lo", now, 4294967296), "Operational error: Unable to convert end time 4294967296: out of range integral type conversion attempted"},
  };
  for (const auto& [request, text] : refused) {
    auto reply = query_capture(request);
    ASSERT_FALSE(reply.has_value()) << text;
    // The service's operational errors arrive with the UNAVAILABLE code.
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(reply.error().error_message(), text);
  }
  // A window without its ends asks nothing of the service.
  tarnwick::GetPcapLogsRequest open;
  // Neither start nor end is set on this request.
  open.set_interface_name("lo");
  auto nothing = query_capture(open);
  // The reply is empty rather than an error.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_result());

  tarnwick::StopPcapRequest stop;
  stop.set_interface_name("lo");
  // Stops the capture started above, on the same interface.
  auto stopped = handle_capture([&](const PalService& s) { return s.end_pcap(Request<tarnwick::StopPcapRequest>{{}, stop}); });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().error_message();
  // The same window that held data before now gives nothing.
  auto after = query_capture(capture_window("lo", now - 5, now + 5));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_result()) << "a stopped capture keeps nothing";
  // The service outlives the stop and is still ended cleanly by the destructor.
  EXPECT_TRUE(service.running());
}

TEST(CaptureHandlers, NoServiceListening) {
  // The temporary folder is empty, so the socket path names nothing.
  testing::TempTree tree;
  vornhelm::client::ClientSettings settings;
  settings.socket_path = (tree.root() / "absent.sock").string();
  vornhelm::client::install_client_settings(settings);
  tarnwick::StartPcapRequest start;
  start.set_interface_name("lo");
  auto reply = handle_capture([&](const PalService& s) { return s.start_pcap(Request<tarnwick::StartPcapRequest>{{}, start}); });
  ASSERT_FALSE(reply.has_value());
  // The client's connection failure comes back as UNKNOWN, and its text reports ten attempts.
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.error().error_message(),
            "Unexpected error: Failed to open vornhelm pipe after trying 10 times: No such file or directory (os error 2)");
}

tarnwick::PathObservation::Request trace_request(const std::string& target, const std::string& protocol) {
  // Kept small, with one query, at most two hops and a one-second timeout, so a real trace ends
  // quickly.
  tarnwick::PathObservation::Request r;
  r.set_target_ip(target);
  r.set_protocol(protocol);
  r.set_nqueries(1);
  r.set_max_ttl(2);
  r.set_timeout(1);
  return r;
}

auto observe_path(const tarnwick::PathObservation::Request& r) {
  // Calls the path_observation handler with empty metadata.
  return handle_capture(
      [&](const PalService& s) { return s.path_observation(Request<tarnwick::PathObservation::Request>{{}, r}); });
}

// The handler's own checks: each refusal is answered before the service is asked (none listens here,
// so asking would end with the client's connection failure).
TEST(PathObservationHandler, RefusesWhatItCannotTraceWithoutAskingTheService) {
  testing::TempTree tree;
  vornhelm::client::ClientSettings settings;
  settings.socket_path = (tree.root() / "absent.sock").string();
  vornhelm::client::install_client_settings(settings);
  // The fake machine, installed as it is, supplies a connected interface; the cleared case further
  // down shows that without one every request fails first.
  testing::FakeMachine machine;
  machine.install();
  // Works on a copy of r, so base stays the same from case to case.
  auto with = [](tarnwick::PathObservation::Request r, auto change) {
    change(r);
    return r;
  };
  // The mixed-case "Udp" is accepted, because the last case gets as far as the service.
  auto base = trace_request("192.0.2.1", "Udp");
  // The cases show the order of the checks: address, then protocol, then sport, dport and max_ttl.
  // An earlier failure hides a later one, and the protocol is reported in lowercase.
  const std::pair<tarnwick::PathObservation::Request, std::pair<grpc::StatusCode, std::string>> cases[] = {
      {trace_request("not-an-ip", "icmp"), {grpc::StatusCode::INVALID_ARGUMENT, "Invalid target IP address not-an-ip: invalid IP address syntax"}},
      // The address is checked before the protocol.
      {trace_request("300.1.1.1", "icmpv6"), {grpc::StatusCode::INVALID_ARGUMENT, "Invalid target IP address 300.1.1.1: invalid IP address syntax"}},
      {trace_request("192.0.2.1", "ICMPv6"), {grpc::StatusCode::INVALID_ARGUMENT, "Unsupported protocol: icmpv6"}},
      {with(base, [](auto& r) { r.set_sport(70000); r.set_dport(70000); r.set_max_ttl(300); }),
       {grpc::StatusCode::INVALID_ARGUMENT, "Invalid sport: 70000 (at most 65535)"}},
      {with(base, [](auto& r) { r.set_sport(65535); r.set_dport(65536); r.set_max_ttl(300); }),
       {grpc::StatusCode::INVALID_ARGUMENT, "Invalid dport: 65536 (at most 65535)"}},
      {with(base, [](auto& r) { r.set_max_ttl(256); }), {grpc::StatusCode::INVALID_ARGUMENT, "Invalid max_ttl: 256 (at most 255)"}},
      // Within range, the request goes to the service, absent here.
      {with(base, [](auto& r) { r.set_sport(65535); r.set_dport(0); r.set_max_ttl(255); }),
       {grpc::StatusCode::UNKNOWN,
        "Unexpected error: Failed to open vornhelm pipe after trying 10 times: No such file or directory (os error 2)"}},
  };
  // Each reply must be an error with the expected code and the exact text.
  for (const auto& [request, expected] : cases) {
    auto reply = observe_path(request);
    ASSERT_FALSE(reply.has_value()) << expected.second;
    EXPECT_EQ(reply.error().error_code(), expected.first) << expected.second;
    EXPECT_EQ(reply.error().error_message(), expected.second);
  }
  // Without a connected interface nothing else is looked at.
  machine.interfaces.clear();
  // Installs the machine again so the handler sees the emptied interface list.
  machine.install();
  // Both the address and the protocol are invalid, yet the missing interface is what gets
  // reported, so that check runs first.
  auto reply = observe_path(trace_request("not-an-ip", "x"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.error().error_message(), "No connected network interface");
}

// The connected interface's name goes to the service as the trace's interface, and the service's
// failure comes back as its display text.
TEST(PathObservationHandler, PassesTheConnectedInterfaceAndTheServicesFailure) {
  Vornhelm service;
  ASSERT_TRUE(service.started());
  testing::FakeMachine machine;
  // "vtnone0" exists only in the fake machine, so the service cannot find it among the real links.
  machine.interfaces = {testing::entry(2, "vtnone0", windows_wrappers::kIfTypeEthernet, testing::gateway(1))};
  machine.install();
  auto reply = observe_path(trace_request("127.0.0.1", "icmp"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNKNOWN);
  // The prefix "Operational error:" appears twice in the text that comes back.
  EXPECT_EQ(reply.error().error_message(), "Operational error: Operational error: Network interface not found: vtnone0");
}

// A whole trace from the handler: in a namespace of this test's own, to a peer namespace across
// a veth pair.
TEST(PathObservationHandler, TracesThroughTheService) {
  // Root is checked first, because unshare needs the right to make namespaces.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  // Moves this thread into a new network namespace; the ip commands run through system() and the
  // service spawned later both start from it.
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace here";
  const std::string peer = "vtpo" + std::to_string(::getpid());
  // The modulo keeps the interface name at nine characters or fewer, within the kernel's limit on
  // interface names.
  const std::string local = "vtpa" + std::to_string(::getpid() % 100000);
  // A failing command is recorded as a failure but does not stop the test.
  auto sh = [](const std::string& command) { EXPECT_EQ(std::system(command.c_str()), 0) << command; };
  sh("ip netns add " + peer);
  // Deletes the peer namespace on every exit from this point on, including failed assertions.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { std::system(("ip netns del " + ns).c_str()); }
  } cleanup{peer};
  // Creates the veth pair and moves its far end, p0, into the peer namespace.
  sh("ip link set lo up && ip link add " + local + " type veth peer name p0 netns " + peer);
  sh("ip addr add 10.30.0.1/24 dev " + local + " && ip link set " + local + " up");
  sh("ip netns exec " + peer + " sh -c 'ip addr add 10.30.0.2/24 dev p0 && ip link set p0 up && ip link set lo up'");
  // Started only after the links exist, from inside this thread's namespace, so the service sees
  // the local veth end.
  Vornhelm service;
  ASSERT_TRUE(service.started());
  testing::FakeMachine machine;
  // The fake connected interface carries the real veth name, which reaches the service as the
  // trace's interface.
  machine.interfaces = {testing::entry(2, local, windows_wrappers::kIfTypeEthernet, testing::gateway(1))};
  machine.install();
  // The uppercase protocol name is accepted.
  auto request = trace_request("10.30.0.2", "ICMP");
  request.set_nqueries(2);
  request.set_max_ttl(3);
  auto reply = observe_path(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_TRUE(reply->is_destination_reachable());
  EXPECT_GE(reply->total_time(), 1.0f);
  // Two queries give two paths; the peer is directly linked, so each path ends at its first hop
  // with TTL 1.
  ASSERT_EQ(reply->paths_size(), 2);
  for (const auto& path : reply->paths()) {
    ASSERT_EQ(path.nodes_size(), 1);
    EXPECT_EQ(path.nodes(0).ip_address(), "10.30.0.2");
    EXPECT_EQ(path.nodes(0).ttl(), 1u);
    EXPECT_TRUE(path.is_destination_reachable());
    EXPECT_TRUE(path.has_rtt());
  }
}

}  // namespace
}  // namespace pal
