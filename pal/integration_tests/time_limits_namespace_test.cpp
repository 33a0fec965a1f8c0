// The probes' time limits where the network does not answer, in a network namespace of the test's
// own: its resolver file names a DNS server that never answers, and nftables drops every SYN to one
// port. The test runs itself again inside the namespace (`ip netns exec` also gives it the
// namespace's resolver file); outside, it only makes and removes the namespace.
#include "pal/integration_tests/service_call.hpp"
#include "pal/src/curl/layered_impl.hpp"
#include "testing/network_namespace.hpp"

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
  const int silent = tarnwick::testing::bind_silent_dns_server();
  ASSERT_GE(silent, 0) << std::strerror(errno);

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
  const auto run = tarnwick::testing::run_in_network_namespace(
      {.prefix = "pal-tl",
       .inside_variable = kInsideVariable,
       .gtest_filter = "TimeLimitsInNamespace.DnsAndConnectPhases",
       .resolv_conf = "nameserver 127.0.0.1\n",
       .nft_rules = fmt::format("table inet pal_time_limits {{\n  chain input {{\n    type filter hook input priority 0;\n"
                                "    tcp dport {} tcp flags & (syn | ack) == syn drop\n  }}\n}}\n",
                                kDroppedPort)});
  if (!run.ready) GTEST_SKIP() << "the namespace could not be set up: " << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace pal
