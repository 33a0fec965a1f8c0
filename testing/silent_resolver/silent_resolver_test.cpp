// Every libcurl transfer of the program against a resolver that never answers: each must end within
// its own time limit (plus half a second), not when getaddrinfo gives up. The resolver file of the
// test's network namespace names a server on 127.0.0.1 that reads nothing, and gives every query 30 s
// (one attempt): a transfer that waits for the system's resolver takes 30 s.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "desktop/shell/src/utils/custom_logo/custom_logo.hpp"
#include "desktop/shell/src/utils/logging/error_reporting.hpp"
#include "pal/src/http/http_request.hpp"
#include "pal/src/ip_info/ip_info.hpp"
#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/client.hpp"
#include "runtime/src/utils/api/get_script.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/log.hpp"
#include "testing/network_namespace.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When this variable is set the process is the child already inside the namespace and runs the
// transfers itself; when it is not, the test builds the namespace and reruns this same test there
// with the variable set.
constexpr const char* kInsideVariable = "TARNWICK_SILENT_RESOLVER_NAMESPACE";

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  // The future is how the result, or an exception the coroutine threw, comes back: done.get()
  // returns the value or rethrows.
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  // A previous run_on left io stopped after running out of work; without restart, run() would
  // return at once and done.get() would wait forever.
  io.restart();
  io.run();
  return done.get();
}

// The plain request probe (with its certificate check when `secure`); how it failed.
std::string request_probe(const std::string& url, bool secure) {
  // The stop flag is never set, so only the timeout or the failed look-up can end this transfer.
  tarnwick::HttpRequest r;
  r.set_method("GET");
  r.set_url(url);
  r.set_secure(secure);
  r.set_validate_ssl_cert(secure);
  r.set_timeout(1);
  std::atomic<bool> stop{false};
  auto reply = pal::http::http_request(r, stop);
  if (!reply) return reply.error().error_message();
  // A reply with a failure code reads as "failure N"; a clean reply gives the empty string, which
  // the loop reports as reaching the host.
  return reply->has_failure() ? "failure " + std::to_string(reply->failure()) : std::string();
}

// user names the transfer in messages; bound is its own limit, to which the loop adds 500 ms of
// slack.
struct Case {
  const char* user;
  std::chrono::milliseconds bound;
  // Runs the transfer; the text of how it failed, or empty when it (wrongly) succeeded.
  std::function<std::string()> run;
};

void every_transfer_keeps_its_bound() {
  // A negative result means the silent server could not be bound, with errno saying why; the
  // socket is kept open so that the end of the test can check that a query reached it.
  const int silent = testing::bind_silent_dns_server();
  ASSERT_GE(silent, 0) << std::strerror(errno);
  asio::io_context io;
  asio::thread_pool pool(2);

  // The device the script download signs for (making its key takes a while, so it is made first).
  utils::api::ApiClientEnvironment env;
  // This pool is also shared by the backend client case below.
  env.blocking_pool = pool.get_executor();
  env.total_timeout = 1s;
  auto key = utils::api::generate_private_key();
  ASSERT_TRUE(key) << key.error().message();
  // GlobalState is initialised once, before any case runs, and its base URL names the same
  // unresolvable host as every case.
  GlobalState::init({utils::api::SharedPem(*key), "https://silent.test", "1.42.0", std::string(40, 'a'),
                     *Uuid::parse("11111111-2222-4333-8444-555555555555"),
                     *Uuid::parse("66666666-7777-4888-9999-000000000000")},
                    env);

  const Case cases[] = {
      {"public IP look-up", 1s,
       [] {
         pal::PlatformSettings settings;
         settings.public_ip_url = "https://silent.test/";
         settings.public_ip_timeout = 1s;
         auto body = pal::ip_info::fetch_ip_info_body(settings);
         // An empty body error still counts as success here, since only a failed fetch returns its
         // error text.
         return body ? std::string() : body.error();
       }},
      {"HTTP request probe", 1s, [] { return request_probe("http://silent.test/", false); }},
      {"HTTP request probe, certificate check", 1s, [] { return request_probe("https://silent.test/", true); }},
      {"backend client", 1s,
       [&] {
         // A separate environment from the outer one, on the same pool and with the same 1 s total
         // limit.
         utils::api::ApiClientEnvironment env;
         env.blocking_pool = pool.get_executor();
         env.total_timeout = 1s;
         auto client = utils::api::build_client("https://silent.test", env);
         utils::api::HttpRequest request{.method = "GET", .url = "https://silent.test/device/x/config",
                                         .headers = {}, .query = {}, .body = {}};
         auto outcome = run_on(io, client->send(std::move(request)));
         return outcome ? std::string() : outcome.error().message;
       }},
      {"script download", 1s,
       [&] {
         auto script = run_on(io, utils::api::get_script("gateway", "latest"));
         return script ? std::string() : script.error().message();
       }},
      {"error reports", 1s,
       [] {
         // The total limit is 2 s while the case's bound is 1 s, so this transfer passes only if
         // the 1 s connect limit covers the look-up.
         auto transport = tarnwick_desktop::logging::error_reporting::curl_transport({.connect = 1s, .total = 2s});
         auto status = transport("https://silent.test/api/1/envelope/", "Sentry sentry_key=k", "{}");
         return status ? std::string() : status.error();
       }},
      {"custom logo download", 1s,
       [] {
         // A failed logo download reports through the log, so the captured warning becomes the
         // failure text; "no warning" keeps a silent failure from looking like success.
         tarnwick::log::Capture capture;
         const tarnwick_desktop::utils::custom_logo::CustomLogoSettings settings{.extra_ca_file = std::nullopt,
                                                                                .download_timeout = 1s};
         if (tarnwick_desktop::utils::custom_logo::download_logo("https://silent.test/logo.png", settings))
           return std::string();
         const auto events = capture.events();
         return events.empty() ? std::string("no warning") : events.back().message;
       }},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const std::string failure = c.run();
    // For example, a 1 s bound allows up to 1500 ms, while a transfer left waiting on the system's
    // resolver takes about 30 s and fails the next check.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_FALSE(failure.empty()) << c.user << " reached a host nobody can resolve";
    EXPECT_LE(took, c.bound + 500ms) << c.user << " took " << took.count() << " ms: " << failure;
  }
  char query[512];
  // MSG_DONTWAIT makes recv return -1 at once when nothing arrived instead of blocking; a positive
  // count shows the look-ups really went to the resolver named in the namespace.
  EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the look-ups asked the silent server";
  ::close(silent);
}

TEST(SilentResolver, EveryTransferKeepsItsBound) {
  if (std::getenv(kInsideVariable) != nullptr) {
    every_transfer_keeps_its_bound();
    return;
  }
  // The parent needs root to create the namespace; the child reached above does not ask.
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const auto run = testing::run_in_network_namespace({.prefix = "tw-silent",
                                                      .inside_variable = kInsideVariable,
                                                      .gtest_filter = "SilentResolver.EveryTransferKeepsItsBound",
                                                      .resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n",
                                                      .nft_rules = {}});
  // Only a namespace that could not be set up is skipped; a child that ran and failed is reported
  // by the next check.
  if (!run.ready) GTEST_SKIP() << "the namespace could not be set up: " << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace tarnwick
