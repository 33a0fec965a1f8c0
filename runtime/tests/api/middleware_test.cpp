#include <gtest/gtest.h>

#include "runtime/src/utils/api/middleware.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/tests/api/support.hpp"

namespace tarnwick::utils::api {
namespace {

using testing::RecordingHead;

struct Fixture {
  asio::thread_pool pool{2};
  ManualMonotonicClock clock;
  std::shared_ptr<RecordingHead> head = std::make_shared<RecordingHead>();
  ApiMiddleware middleware;
  explicit Fixture(std::string gateway = "https://gw.example.com/api")
      : middleware(std::move(gateway), head, clock, pool.get_executor()) {}

  HttpOutcome send(const std::string& url, HttpOutcome answer) {
    HttpRequest request{.method = "GET", .url = url, .headers = {}, .query = {}, .body = {}};
    ApiMiddleware::Next next = [answer](const HttpRequest&) -> asio::awaitable<HttpOutcome> { co_return answer; };
    return testing::run_on(pool, middleware.handle(request, next));
  }
  HttpOutcome gateway(int status, std::string body = {}) {
    return send("https://gw.example.com/api/device/x/status", HttpResponse{status, {{"X-A", "1"}}, std::move(body), {}});
  }
};

const std::string kImmediate = R"({"action":"immediate_deprovision","note":"x"})";
const std::string kDelayed = R"({"action":"delayed_deprovision"})";

TEST(Middleware, GatewayResponsesDriveTheErrorStateAndImmediateDeprovisioning) {
  Fixture f;
  log::Capture logs;
  // A foreign host's 403 with a reset order does nothing, and comes back untouched.
  auto foreign = f.send("https://storage.example.com/obj?sig=1", HttpResponse{403, {}, kImmediate, {}});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->body, kImmediate);
  EXPECT_TRUE(f.head->calls().empty());
  EXPECT_TRUE(logs.events().empty());

  auto reset = f.gateway(403, kImmediate);
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->status, 403);
  EXPECT_EQ(reset->body, kImmediate);
  EXPECT_EQ(f.head->calls(), std::vector<std::string>{"DeleteProvisionedDevice"});
  auto warn = logs.with_message("Resetting agent immediately because it received a known 'reset' response");
  ASSERT_EQ(warn.size(), 1u);
  ASSERT_NE(warn[0].field("body_json"), nullptr);

  // None of these is an order: no Head call at all.
  f.head->clear();
  for (std::string body : {R"({"action":"IMMEDIATE_DEPROVISION"})", R"({"action":1})", R"(["immediate_deprovision"])",
                           "", "not json", R"({"subcode":"x"})"}) {
    f.gateway(403, body);
  }
  EXPECT_TRUE(f.head->calls().empty());

  // Any other status clears the error state; no response at all raises it.
  f.gateway(500);
  auto failed = f.send("https://gw.example.com/device/x/status", std::unexpected(HttpError{"operation timed out", {}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "operation timed out");
  EXPECT_EQ(f.head->calls(), (std::vector<std::string>{"ClearError(7)", "CreateError(7)"}));
  EXPECT_EQ(logs.with_message("Request to device gateway failed (code: Unknown): operation timed out").size(), 1u);

  // A body that broke off reaches the caller empty, with its status and headers.
  auto broken = f.send("https://gw.example.com/x",
                       HttpResponse{200, {{"X-A", "1"}}, "par", HttpError{"error decoding response body", {}}});
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->body, "");
  EXPECT_FALSE(broken->body_error.has_value());
  ASSERT_NE(broken->header("x-a"), nullptr);
}

TEST(Middleware, DelayedDeprovisioningWaitsOutTheGraceWindow) {
  Fixture f;
  log::Capture logs;
  auto last_warn = [&] {
    auto events = logs.events();
    return events.empty() ? std::string() : events.back().message;
  };
  f.gateway(403, kDelayed);
  EXPECT_EQ(last_warn(),
            "First 403 with a delayed_deprovision action received, will reset agent in 432000 seconds if 403s continue.");
  struct Step {
    long long at;  // seconds after the first refusal
    std::string warn;
    bool deletes;
  };
  const Step steps[] = {
      {1, "Still receiving forbidden responses, will reset the agent in 119 hours", false},
      {3601, "Still receiving forbidden responses, will reset the agent in 118 hours", false},
      {432000, "Still receiving forbidden responses, will reset the agent in 0 hours", false},
      {432001, "Resetting agent due to continues forbidden responses.", true},
      {432002, "Resetting agent due to continues forbidden responses.", true},
  };
  long long now = 0;
  std::size_t deletions = 0;
  for (const auto& s : steps) {
    f.clock.advance(std::chrono::seconds(s.at - now));
    now = s.at;
    f.gateway(403, kDelayed);
    EXPECT_EQ(last_warn(), s.warn) << s.at;
    if (s.deletes) ++deletions;
    EXPECT_EQ(f.head->calls().size(), deletions) << s.at;
  }
  // A 403 without an order leaves the window open; a 404 closes it.
  f.gateway(403, "{}");
  f.gateway(404);
  f.gateway(403, kDelayed);
  EXPECT_EQ(last_warn(),
            "First 403 with a delayed_deprovision action received, will reset agent in 432000 seconds if 403s continue.");
}

TEST(Middleware, GatewayMatchesOnHostAndEffectivePort) {
  struct Case {
    std::string gateway, url;
    bool matches;
  };
  const Case cases[] = {
      {"https://gw.example.com:8443/api", "https://gw.example.com:8443/api/device/x", true},
      {"https://gw.example.com:8443", "https://gw.example.com:9443/device/x", false},
      {"https://gw.example.com", "https://gw.example.com:443/device/x", true},
      {"https://gw.example.com:443", "https://gw.example.com/device/x", true},
      {"https://gw.example.com", "http://gw.example.com/device/x", false},
      {"https://gw.example.com", "https://other.example.com/device/x", false},
      {"gw.example.com", "https://gw.example.com/device/x", false},
  };
  for (const auto& c : cases) {
    Fixture f(c.gateway);
    EXPECT_EQ(f.middleware.is_gateway_request(c.url), c.matches) << c.gateway << " " << c.url;
  }
  // With an explicit port the gateway's orders are still carried out.
  Fixture f("https://localhost:8443");
  f.send("https://localhost:8443/device/x/status", HttpResponse{403, {}, kImmediate, {}});
  EXPECT_EQ(f.head->calls(), std::vector<std::string>{"DeleteProvisionedDevice"});
}

}  // namespace
}  // namespace tarnwick::utils::api
