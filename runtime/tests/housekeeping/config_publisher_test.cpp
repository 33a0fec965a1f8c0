/*
 * Tests the loop that fetches device configuration and publishes it on a channel, and the function
 * that prepares configuration text for logging. PublisherHarness joins a ScriptedFetcher,
 * RecordingRestrictions, RecordingErrors and a ManualMonotonicClock into start_config_publisher,
 * all on one io_context. Each test sets the fetch results in advance, then moves time with the
 * manual clock and drains ready handlers. It then checks what was recorded: the hash and clock
 * time of each fetch, stored restrictions, error-state calls, captured log lines and messages
 * taken from the receiver. The text tests check that credential fields are masked and that
 * unparsable or deeply nested text is reduced to its length and a digest.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/config/config_publisher.hpp"
#include "runtime/src/utils/config/config_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::config {
namespace {

using namespace std::chrono_literals;

// Only the first manifest entry's name is set, and procedure_of reads it back to tell published
// messages apart; restrictions default to none.
DeviceConfig config_named(const std::string& procedure, std::vector<Restriction> restrictions = {}) {
  DeviceConfig config;
  config.global.procedure_manifest.push_back({procedure, "1.0.0"});
  config.global.restrictions = std::move(restrictions);
  return config;
}

// Answers from a script; once it runs out, every answer is NotModified.
class ScriptedFetcher final : public ConfigFetcher {
 public:
  explicit ScriptedFetcher(const ManualMonotonicClock& clock) : clock_(clock) {}
  // Consumed front to back, one entry per get_config call.
  std::deque<TarnwickResult<ConfigFetchResult>> script;
  // hashes and times grow together, one entry per call, so index i pairs the hash sent with the
  // clock reading at that call.
  std::vector<std::optional<std::string>> hashes;
  std::vector<MonotonicClock::time_point> times;

  // The call is recorded before the script is consulted, so NotModified answers given after the
  // script runs out are counted too.
  asio::awaitable<TarnwickResult<ConfigFetchResult>> get_config(const std::optional<std::string>& hash) override {
    hashes.push_back(hash);
    times.push_back(clock_.now());
    if (script.empty()) co_return ConfigFetchResult::not_modified();
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }

 private:
  const ManualMonotonicClock& clock_;
};

class RecordingRestrictions final : public RestrictionStore {
 public:
  std::vector<std::vector<Restriction>> stored;
  // When set, every call returns the global-state error and stores nothing.
  bool fail = false;
  TarnwickResult<void> set_restrictions(std::vector<Restriction> restrictions) override {
    if (fail) return std::unexpected(TarnwickError::global_state_not_initialized());
    stored.push_back(std::move(restrictions));
    return {};
  }
};

class RecordingErrors final : public ErrorStateReporter {
 public:
  std::vector<std::string> calls;
  // Both methods append to one list as "create N" or "clear N", with N the numeric ErrorType, so a
  // test can check the order across creates and clears.
  asio::awaitable<void> create_error(ErrorType type) override {
    calls.push_back("create " + std::to_string(type));
    co_return;
  }
  asio::awaitable<void> clear_error(ErrorType type) override {
    calls.push_back("clear " + std::to_string(type));
    co_return;
  }
};

struct PublisherHarness {
  asio::io_context io;
  ManualMonotonicClock clock;
  // clock is declared before fetcher, so it is already constructed when the fetcher binds its
  // reference to it.
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>(clock);
  std::shared_ptr<RecordingRestrictions> restrictions = std::make_shared<RecordingRestrictions>();
  std::shared_ptr<RecordingErrors> errors = std::make_shared<RecordingErrors>();

  // The returned receiver is the only consumer of what the publisher sends.
  ConfigReceiver start() { return start_config_publisher(io.get_executor(), {fetcher, restrictions, errors, &clock}); }
  // poll runs only handlers that are ready and never blocks, so the loop repeats until a pass runs
  // none, since one handler can make others ready; restart lets later poll calls run once the
  // context has stopped.
  void settle() {
    while (io.poll() > 0) {
    }
    io.restart();
  }
  // Moving the clock first lets any wait due by the new time complete during the settle that
  // follows.
  void advance(MonotonicClock::duration by) {
    clock.advance(by);
    settle();
  }
};

std::string procedure_of(const ConfigMessage& message) {
  return message ? message->global.procedure_manifest.at(0).name : "<none>";
}

TEST(ConfigPublisher, HashConditionalFetchesPublishAndErrorStates) {
  PublisherHarness h;
  log::Capture capture;
  h.fetcher->script.push_back(ConfigFetchResult::updated("h1", config_named("first", {Restriction::DoNotUploadFiles})));
  h.fetcher->script.push_back(ConfigFetchResult::not_modified());
  h.fetcher->script.push_back(ConfigFetchResult::no_configuration());
  h.fetcher->script.push_back(std::unexpected(
      TarnwickError::error_response_from_server("500 Internal Server Error x")));
  h.fetcher->script.push_back(ConfigFetchResult::updated("h2", config_named("second")));
  // The clock has not moved since start, so start is also the time of the first fetch.
  auto receiver = h.start();
  const auto start = h.clock.now();
  h.settle();

  // Tick 0 is due at once, so the first fetch is followed immediately by one carrying its hash.
  ASSERT_EQ(h.fetcher->hashes.size(), 2u);
  EXPECT_EQ(h.fetcher->hashes[0], std::nullopt);
  EXPECT_EQ(h.fetcher->hashes[1], "h1");
  // No wait separates the second fetch from the first.
  EXPECT_EQ(h.fetcher->times[1], start);
  ASSERT_EQ(h.restrictions->stored.size(), 1u);
  EXPECT_EQ(h.restrictions->stored[0], std::vector<Restriction>{Restriction::DoNotUploadFiles});
  auto first = receiver.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(procedure_of(*first), "first");
  // Only the updated result was published.
  EXPECT_FALSE(receiver.try_receive().has_value()) << "a 304 publishes nothing";
  EXPECT_EQ(capture.with_message("Config has not been updated, not sending new config to main thread.").size(), 1u);

  h.advance(30s);  // 204: the hash is dropped and the absence is published
  ASSERT_EQ(h.fetcher->hashes.size(), 3u);
  // The 204 fetch itself still sent the stored hash; only the fetches after it go without one.
  EXPECT_EQ(h.fetcher->hashes[2], "h1");
  auto none = receiver.try_receive();
  ASSERT_TRUE(none.has_value());
  // A message arrived, but it carries no configuration.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(capture.with_message("No configuration for agent.").size(), 1u);

  h.advance(30s);  // a failure keeps the (now empty) hash and raises the error state
  ASSERT_EQ(h.fetcher->hashes.size(), 4u);
  // The hash was cleared by the 204 before this fetch was made.
  EXPECT_EQ(h.fetcher->hashes[3], std::nullopt);
  const auto warns = capture.with_message(
      "Failed to fetch config: Error response from server - 500 Internal Server Error x");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "tarnwick::utils::config");

  h.advance(30s);
  ASSERT_EQ(h.fetcher->hashes.size(), 5u);
  EXPECT_EQ(h.fetcher->hashes[4], std::nullopt);
  // 90 s is three 30 s periods after the start, which places this fetch on the third tick.
  EXPECT_EQ(h.fetcher->times[4], start + 90s);
  EXPECT_EQ(procedure_of(*receiver.try_receive()), "second");

  // Error type 4 is cleared after each fetch that succeeds, whether updated, not modified or
  // empty, and is created on the failure. The five fetches therefore give clear, clear, clear,
  // create, clear.
  const std::vector<std::string> expected_errors{"clear 4", "clear 4", "clear 4", "create 4", "clear 4"};
  EXPECT_EQ(h.errors->calls, expected_errors);
}

// The second fetch happens without a receive, while the loop stays held after that, so the channel
// takes one message: the first send completes on its own and the second waits.
TEST(ConfigPublisher, FullChannelHoldsTheFetchesAndOverdueTicksComeInABurst) {
  PublisherHarness h;
  log::Capture capture;
  h.restrictions->fail = true;
  h.fetcher->script.push_back(ConfigFetchResult::updated("h1", config_named("first")));
  h.fetcher->script.push_back(ConfigFetchResult::updated("h2", config_named("second")));
  auto receiver = h.start();
  const auto start = h.clock.now();
  h.settle();
  ASSERT_EQ(h.fetcher->hashes.size(), 2u);
  // Restrictions that cannot be stored are logged; the configuration is still published.
  const auto errors = capture.with_message("Unable to set restrictions on global state");
  ASSERT_EQ(errors.size(), 2u);
  // The "error" field holds the message text of the failed store call.
  EXPECT_EQ(*errors[0].field("error"), "Tried to use global state before it was initialized");

  h.advance(120s);  // the main loop takes nothing: the second message waits, nothing is fetched
  EXPECT_EQ(h.fetcher->hashes.size(), 2u);

  // Taking the first message frees room in the channel, so the blocked send of the second can
  // complete during the next settle.
  EXPECT_EQ(procedure_of(*receiver.try_receive()), "first");
  h.settle();
  // Ticks at 30, 60, 90 and 120 s are all due: four fetches back to back, then one per period.
  ASSERT_EQ(h.fetcher->hashes.size(), 6u);
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(h.fetcher->hashes[i], "h2");
    // The clock did not move during the burst, so every overdue fetch carries the same time.
    EXPECT_EQ(h.fetcher->times[i], start + 120s);
  }
  EXPECT_EQ(procedure_of(*receiver.try_receive()), "second");
  // The four burst fetches were all NotModified, so "second" is the only message queued.
  EXPECT_FALSE(receiver.try_receive().has_value());
  h.advance(30s);
  // After the burst the loop is back to one fetch per 30 s period.
  EXPECT_EQ(h.fetcher->hashes.size(), 7u);
}

TEST(ConfigPublisher, StopsOnceTheReceivingEndIsGone) {
  {
    PublisherHarness h;
    h.fetcher->script.push_back(ConfigFetchResult::updated("h1", config_named("first")));
    h.fetcher->script.push_back(ConfigFetchResult::updated("h2", config_named("second")));
    std::optional<ConfigReceiver> receiver = h.start();
    h.settle();
    // Both fetches returned updates; the first message sits in the channel.
    ASSERT_EQ(h.fetcher->hashes.size(), 2u);  // waiting in the send of the second
    receiver.reset();
    h.advance(300s);
    EXPECT_EQ(h.fetcher->hashes.size(), 2u);
    // No waits are left on the clock, so the loop has ended rather than sleeping.
    EXPECT_EQ(h.clock.sleepers(), 0u);
    // The single call is the first fetch's clear; the ended publisher never made one for the
    // second.
    EXPECT_EQ(h.errors->calls.size(), 1u) << "an ended publisher leaves the error state alone";
  }
  {
    PublisherHarness h;
    std::optional<ConfigReceiver> receiver = h.start();
    h.settle();
    // The script is empty, so both fetches are NotModified, nothing is published, and the loop
    // waits for the 30 s tick.
    ASSERT_EQ(h.fetcher->hashes.size(), 2u);  // asleep until the next tick
    receiver.reset();
    h.advance(30s);
    EXPECT_EQ(h.fetcher->hashes.size(), 2u);
    // The tick ends the loop before any further fetch is made.
    EXPECT_EQ(h.clock.sleepers(), 0u);
  }
}

TEST(ConfigText, CredentialsMaskedAndUnreadableTextOnlyDescribed) {
  const std::string body =
      R"({"global":{"procedures":[]},"wifi":[{"ssid":"corp","secrets":{"password":"hunter2"},)"
      R"("portal":{"login":{"params":{"user":"u1"},"data":"pw=s3cret"}}}]})";
  // Values under "secrets", "params" and "data" become "<redacted>", whether they held an object
  // or a string; other fields such as "ssid" are kept as given.
  const std::string masked = loggable_config_text(body);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  EXPECT_EQ(masked.find("u1"), std::string::npos);
  EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  EXPECT_NE(masked.find(R"("secrets":"<redacted>")"), std::string::npos) << masked;
  EXPECT_NE(masked.find(R"("params":"<redacted>")"), std::string::npos) << masked;
  EXPECT_NE(masked.find(R"("data":"<redacted>")"), std::string::npos) << masked;
  EXPECT_NE(masked.find(R"("ssid":"corp")"), std::string::npos) << masked;

  // This text cannot be parsed, so no part of it is shown: the output gives only its byte count
  // (20) and a SHA-256 digest.
  const std::string broken = R"({"secrets":"hunter2")";
  EXPECT_EQ(loggable_config_text(broken),
            "<unreadable configuration text, 20 bytes, sha256 "
            "b14a3c34d950ddf1bb1463388fc302a292bd9586d2111cb58d99777b0fb31bee>");
  // 1000 brackets on each side plus the 21-byte object give 2021 bytes; nesting this deep is
  // reported as unreadable instead of being masked.
  const std::string deep = std::string(1000, '[') + R"({"secrets":"hunter2"})" + std::string(1000, ']');
  EXPECT_TRUE(loggable_config_text(deep).starts_with("<unreadable configuration text, 2021 bytes, sha256 "));
}

}  // namespace
}  // namespace tarnwick::utils::config
