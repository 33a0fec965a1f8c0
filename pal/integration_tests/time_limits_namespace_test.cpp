// The probes' time limits where the network does not answer, in a network namespace of the test's
// own: its resolver file names a DNS server that never answers, and nftables drops every SYN to one
// port. The test runs itself again inside the namespace (`ip netns exec` also gives it the
// namespace's resolver file); outside, it only makes and removes the namespace.
#include "pal/integration_tests/service_call.hpp"
#include "pal/src/curl/layered_impl.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pal {
namespace {

constexpr const char* kInsideVariable = "PAL_TIME_LIMITS_NAMESPACE";
constexpr int kDroppedPort = 9;

int run_command_line(const std::string& command, std::string* output = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::string out;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (output) *output = std::move(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<tarnwick::CurlResponse, std::string> probe_with_limit(const std::string& url) {
  tarnwick::CurlRequest r;
  r.set_url(url);
  r.set_request("GET");
  r.set_max_time(1);
  std::atomic<bool> stop{false};
  return curl::curl_async(
      r, [](std::string_view) { return std::optional<std::string>(); },
      curl::ProbeLimits{std::chrono::steady_clock::now() + std::chrono::seconds(1), &stop});
}

// Inside the namespace: a DNS server on the resolver's address that reads nothing and answers nothing.
void probes_reach_their_limits() {
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);

  auto lookup = probe_with_limit("http://unanswered.test/");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error(), "Request timed out after 1s");
  char query[512];
  EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the look-up asked the silent server";

  const std::string dropped = "http://127.0.0.1:" + std::to_string(kDroppedPort) + "/";
  auto connect = probe_with_limit(dropped);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error(), "Request timed out after 1s");

  // The plain request reports both as time-outs (code 2) within its own limit.
  for (const std::string& url : {std::string("http://unanswered.test/"), dropped}) {
    tarnwick::HttpRequest r;
    r.set_method("GET");
    r.set_url(url);
    r.set_timeout(1);
    auto reply = testing::call(&rpc::service::PalService::request, r);
    ASSERT_TRUE(reply) << reply.error().error_message();
    EXPECT_EQ(reply->failure(), 2) << url;
  }
  ::close(silent);
}

TEST(TimeLimitsInNamespace, DnsAndConnectPhases) {
  if (std::getenv(kInsideVariable) != nullptr) {
    probes_reach_their_limits();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const std::string ns = "pal-tl-" + std::to_string(::getpid());
  std::string out;
  if (run_command_line(fmt::format("ip netns add {}", ns), &out) != 0) GTEST_SKIP() << "network namespaces cannot be made here: " << out;
  const std::filesystem::path etc = std::filesystem::path("/etc/netns") / ns;
  std::filesystem::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\n";
  // Beside, not inside, the namespace's /etc folder: `ip netns exec` mounts each file of that over /etc.
  const auto rules = std::filesystem::temp_directory_path() / (ns + ".nft");
  std::ofstream(rules) << fmt::format(
      "table inet pal_time_limits {{\n  chain input {{\n    type filter hook input priority 0;\n"
      "    tcp dport {} tcp flags & (syn | ack) == syn drop\n  }}\n}}\n",
      kDroppedPort);
  const bool ready = run_command_line(fmt::format("ip -n {} link set lo up", ns), &out) == 0 &&
                     run_command_line(fmt::format("ip netns exec {} nft -f {}", ns, rules.string()), &out) == 0;
  std::string inner;
  int inner_status = -1;
  if (ready) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    inner_status = run_command_line(
        fmt::format("ip netns exec {} env {}=1 {} --gtest_filter=TimeLimitsInNamespace.DnsAndConnectPhases", ns,
                    kInsideVariable, self),
        &inner);
  }
  run_command_line(fmt::format("ip netns del {}", ns));
  std::filesystem::remove_all(etc);
  std::filesystem::remove(rules);
  if (!ready) GTEST_SKIP() << "the namespace could not be set up: " << out;
  EXPECT_EQ(inner_status, 0) << inner;
}

}  // namespace
}  // namespace pal
