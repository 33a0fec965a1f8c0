/*
 * Tests the periodic log upload task by running it on an asio io_context with a manual clock, so
 * no real time passes. The fixture starts the task with a fake upload sequence and keeps the
 * sender that feeds it interval values in minutes. Each step sends a value or moves the clock,
 * then drains the context so every handler that has become due runs before the checks. The fake
 * records the clock time at which each upload starts, so upload counts and start times show when
 * the task fired. Log lines are counted by their message text.
 */
#include "runtime/src/utils/logging/periodic_log_upload.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::logging {
namespace {

using namespace std::chrono_literals;

// restart() is needed because poll() leaves the context stopped once it runs out of work. The loop
// repeats until a pass runs no handler, so handlers that post further handlers also get to run.
void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

class FakeSequence final : public DebugLogUploadSequence {
 public:
  explicit FakeSequence(utils::MonotonicClock& clock) : clock_(clock) {}
  std::vector<utils::MonotonicClock::time_point> started;
  std::chrono::minutes first_takes{0};
  TarnwickResult<void> result{};
  asio::awaitable<TarnwickResult<void>> upload_logs_from_head(models::DebugLogUploadType type) override {
    EXPECT_EQ(type, models::DebugLogUploadType::Periodic);
    started.push_back(clock_.now());
    // Only the first upload sleeps, so a long first upload can hold back the ticks after it. With
    // first_takes at 0 nothing sleeps.
    if (started.size() == 1 && first_takes.count() > 0) co_await clock_.sleep_for(first_takes);
    co_return result;
  }

 private:
  // Held by reference, so the clock must outlive the fake; the fixture declares its clock before
  // the sequence that uses it.
  utils::MonotonicClock& clock_;
};

class PeriodicLogUploadTest : public ::testing::Test {
 protected:
  std::size_t lines(std::string_view message) { return capture.with_message(message).size(); }
  std::size_t uploads() const { return sequence->started.size(); }
  // The clock moves first and the drain follows, so timers that are now due fire inside this call.
  void advance(std::chrono::minutes by) {
    clock.advance(by);
    drain(io);
  }

  log::Capture capture{log::Level::Info};
  asio::io_context io;
  utils::ManualMonotonicClock clock;
  // Declared after clock because the fake binds to it on construction, and members are built in
  // declaration order.
  std::shared_ptr<FakeSequence> sequence = std::make_shared<FakeSequence>(clock);
  // Held in an optional so a test can reset it, which drops the sender while the task is still
  // running.
  std::optional<PeriodicLogUploadSender> sender{start_periodic_log_upload_task(io.get_executor(), sequence, clock)};
};

TEST_F(PeriodicLogUploadTest, FollowsTheSwitchStartUpdateRepeatStop) {
  // Absent from the start: no line, no upload, however many cycles pass.
  for (int i = 0; i < 3; ++i) {
    sender->send(std::nullopt);
    advance(60min);
  }
  EXPECT_EQ(uploads(), 0u);
  EXPECT_TRUE(capture.events().empty());

  // Going from absent to a value starts the task, and it uploads once right away before its first
  // tick.
  sender->send(30);
  drain(io);
  EXPECT_EQ(lines("Starting periodic log upload task with interval: 30"), 1u);
  EXPECT_EQ(uploads(), 1u) << "an upload at once";
  sender->send(30);  // after every test cycle: nothing happens
  advance(29min);
  EXPECT_EQ(uploads(), 1u);
  advance(1min);
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(lines("Periodic log upload task triggered"), 2u);

  // A new value while running is logged as an update and also uploads at once (3 uploads). The
  // next tick then comes a full 60 minutes later.
  sender->send(60);
  drain(io);
  EXPECT_EQ(lines("Updating periodic log upload interval to: 60"), 1u);
  EXPECT_EQ(uploads(), 3u);
  advance(30min);
  EXPECT_EQ(uploads(), 3u);
  advance(30min);
  EXPECT_EQ(uploads(), 4u);

  // Absent while running stops the task; 180 minutes later the count is still 4.
  sender->send(std::nullopt);
  drain(io);
  EXPECT_EQ(lines("Stopping periodic log upload task"), 1u);
  advance(180min);
  EXPECT_EQ(uploads(), 4u);
  sender->send(0);  // no timer can run on it
  advance(10min);
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(lines("Periodic log upload interval of 0 minutes ignored"), 1u);
  sender->send(30);
  drain(io);
  EXPECT_EQ(lines("Starting periodic log upload task with interval: 30"), 2u);
  EXPECT_EQ(uploads(), 5u);

  // The task ends on its own and logs the closed channel. A later 60-minute advance starts no
  // upload.
  sender.reset();  // the main loop ends while armed
  drain(io);
  EXPECT_EQ(lines("Periodic log upload task channel closed unexpectedly"), 1u);
  advance(60min);
  EXPECT_EQ(uploads(), 5u);
}

TEST_F(PeriodicLogUploadTest, FailuresAreLoggedAndMissedTicksFollowAtOnce) {
  // Uploads start at 0, 30, 60 and 90 minutes. The first takes 70 minutes, so the ticks due at 30
  // and 60 both start at 70 (started[1] equals started[2]). Nineteen minutes later is 89, with no
  // upload; one more minute reaches 90, which makes the fourth.
  sequence->first_takes = 70min;
  sequence->result = std::unexpected(TarnwickError::global_state_not_initialized());
  sender->send(30);
  drain(io);
  EXPECT_EQ(uploads(), 1u);
  advance(70min);
  // The ticks due at 30 and 60 minutes follow the long upload back to back.
  ASSERT_EQ(uploads(), 3u);
  EXPECT_EQ(sequence->started[1], sequence->started[2]);
  // Each upload returns the failure, so each of the three logs an error line carrying the error
  // text in field "e".
  auto errors = capture.with_message("Error while trying to upload periodic checkpoint log");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(*errors[0].field("e"), "Tried to use global state before it was initialized");
  advance(19min);
  EXPECT_EQ(uploads(), 3u);
  advance(1min);
  EXPECT_EQ(uploads(), 4u);
}

TEST_F(PeriodicLogUploadTest, EndsWhenTheSenderGoesWhileIdleAndTheSenderNoticesAGoneTask) {
  // A sender built on a watch whose receiver is closed, with no task behind it.
  auto watch = std::make_shared<IntervalWatch>(io.get_executor());
  PeriodicLogUploadSender orphan(watch);
  watch->close_receiver();
  // A separate capture at Error level, so only the failed-send line counts here.
  log::Capture errors(log::Level::Error);
  orphan.send(5);
  EXPECT_EQ(errors.with_message("Unable to send periodic log upload interval to task").size(), 1u);

  sender.reset();
  drain(io);
  EXPECT_EQ(lines("Periodic log upload task channel closed unexpectedly"), 1u);
}

}  // namespace
}  // namespace tarnwick::logging
