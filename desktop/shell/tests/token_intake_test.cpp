// The user's provisioning token: the request announced to the front end, the one-shot answer and
// what a bad answer does.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "desktop/shell/src/utils/config/provisioning_token_intake.hpp"
#include "desktop/shell/tests/eventually.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::provisioning_token {
namespace {

// A front end that answers each request from inside the announcement with the next scripted
// payloads, and records what it was sent.
struct FrontEnd {
  explicit FrontEnd(std::vector<std::string> a = {}) : answers(std::move(a)) {}
  std::vector<std::string> answers;  // delivered, in order, at each request
  std::vector<std::string> emitted;
  bool emit_fails = false;
  // Held as an optional because the handle exists only after the lambda that delivers through it
  // is built. The lambda captures this, so the FrontEnd must outlive the handle and must not be
  // moved.
  std::optional<AppHandle> app;
  // Atomic because one test reads it on the test thread while the emit runs on the io_context's
  // thread.
  std::atomic<bool> announced{false};

  AppHandle make() {
    AppHandle handle([this](std::string_view event, std::string_view payload) {
      emitted.push_back(std::string(event).append(" ").append(payload));
      announced = true;
      // A failed emit returns before any answer is delivered.
      if (emit_fails) return false;
      // Every scripted answer is delivered inside the emit, while the request is already waiting.
      for (const auto& a : answers) app->deliver("updated-token", a);
      return true;
    });
    app = handle;
    return handle;
  }
};

// Runs the request's awaitable on a private io_context until it finishes and returns its result,
// blocking the caller.
std::optional<std::string> request(const TokenIntake& intake) {
  asio::io_context io;
  auto waiting = intake.request_token_from_front_end();
  auto result = asio::co_spawn(io, std::move(waiting), asio::use_future);
  io.run();
  return result.get();
}

// A valid answer gives its token. Extra fields and surrounding spaces are accepted, and an empty
// token comes back as an empty string rather than as nothing.
TEST(TokenIntake, AnswersTheRequestWithTheFirstToken) {
  struct Case {
    std::vector<std::string> answers;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {{R"({"token":"tok-1"})"}, "tok-1"},
      {{R"({"token":"tok-1","remember":true})"}, "tok-1"},
      {{R"({"token":""})"}, ""},
      {{R"(  {"token":"tok-1"}  )"}, "tok-1"},
      // A second answer finds no listener of this request.
      {{R"({"token":"first"})", R"({"token":"second"})"}, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers[0]);
    tarnwick::log::Capture capture;
    FrontEnd front_end(c.answers);
    TokenIntake intake(front_end.make());
    EXPECT_EQ(request(intake), c.token);
    // One announcement per request, with the event name "request-provisioning-token" and the
    // payload null.
    EXPECT_EQ(front_end.emitted, std::vector<std::string>{"request-provisioning-token null"});
    // A good answer logs nothing.
    EXPECT_TRUE(capture.events().empty());
  }
}

// A wrong type, a missing field, a bare string, trailing text or non-JSON each end the request
// with nothing and two Error events in this order. The error field must never contain the token
// text "tok-secret".
TEST(TokenIntake, ABadAnswerEndsTheRequestWithNothingAndTwoErrors) {
  for (const char* payload : {R"({"token":5})", R"({"other":"x"})", R"("tok-secret")", R"({"token":"tok-secret"} x)",
                              "not json"}) {
    SCOPED_TRACE(payload);
    tarnwick::log::Capture capture;
    FrontEnd front_end({payload});
    TokenIntake intake(front_end.make());
    EXPECT_EQ(request(intake), std::nullopt);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Failed to decode the provisioning token payload");
    EXPECT_EQ(events[1].message, "Failed to retrieve the token from the frontend");
    for (const auto& e : events) {
      EXPECT_EQ(e.level, tarnwick::log::Level::Error);
      EXPECT_EQ(e.target, "tarnwick_desktop::utils::config::provisioning_token");
      ASSERT_NE(e.field("error"), nullptr);
      EXPECT_EQ(e.field("error")->find("tok-secret"), std::string::npos) << *e.field("error");
    }
  }
}

// When the emit fails, the request ends with nothing and no event is logged.
TEST(TokenIntake, NothingWhenTheRequestCannotBeAnnounced) {
  tarnwick::log::Capture capture;
  FrontEnd front_end({R"({"token":"tok-1"})"});
  front_end.emit_fails = true;
  TokenIntake intake(front_end.make());
  EXPECT_EQ(request(intake), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
}

// A token delivered before any request is dropped; a later request waits for the next one.
TEST(TokenIntake, ATokenSentWhileNoRequestWaitsIsDropped) {
  FrontEnd front_end;
  AppHandle app = front_end.make();
  TokenIntake intake(app);
  app.deliver("updated-token", R"({"token":"too-early"})");

  // The answer now comes from another thread while the request waits.
  asio::io_context io;
  auto waiting = intake.request_token_from_front_end();
  auto result = asio::co_spawn(io, std::move(waiting), asio::use_future);
  // io runs on its own thread so that the test thread can deliver while the request waits.
  std::thread runner([&io] { io.run(); });
  // Waiting for the announcement ensures the delivery comes after the request has begun; otherwise
  // it would be dropped like the early one.
  ASSERT_TRUE(testing::eventually([&] { return front_end.announced.load(); }));
  app.deliver("updated-token", R"({"token":"in-time"})");
  // Joined first, so the future is ready when it is read.
  runner.join();
  EXPECT_EQ(result.get(), std::optional<std::string>("in-time"));
}

}  // namespace
}  // namespace tarnwick_desktop::provisioning_token
