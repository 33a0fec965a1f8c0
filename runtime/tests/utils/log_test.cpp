/*
 * Tests the logging layer: the free functions trace to error build Events carrying level, target,
 * source file and line, message and fields, and hand them to registered sinks. A Capture registers
 * as a sink for its scope and keeps the events at or above its level; add_sink and remove_sink
 * change the registry, and enabled reports whether any sink wants a level and target. The tests
 * cover filtering, scoped capture, logging and self-removal from inside a sink, and concurrent
 * logging while sinks come and go.
 */
#include "runtime/src/utils/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::log {
namespace {

TEST(LogCapture, RecordsEveryPartOfAnEvent) {
  Capture capture;
  // The logging call sits on the next line, so the line it records is this one plus one.
  const unsigned line = __LINE__ + 1;
  info("tarnwick::procedure::runner", "Running procedure", {{"script_id", "\"ping\""}, {"attempt", "2"}});
  warn("pal::rpc::service", "second");

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  const Event& e = events[0];
  EXPECT_EQ(e.level, Level::Info);
  EXPECT_EQ(e.target, "tarnwick::procedure::runner");
  // The recorded file is relative to the repository root, not the full path of the build.
  EXPECT_EQ(e.file, "runtime/tests/utils/log_test.cpp");  // from the repository root
  EXPECT_EQ(e.line, line);
  EXPECT_EQ(e.message, "Running procedure");
  // Field values are kept as the text given; the quotes in "\"ping\"" are part of the value.
  EXPECT_EQ(e.fields, (Fields{{"script_id", "\"ping\""}, {"attempt", "2"}}));
  ASSERT_NE(e.field("attempt"), nullptr);
  EXPECT_EQ(*e.field("attempt"), "2");
  EXPECT_EQ(e.field("missing"), nullptr);
  EXPECT_EQ(events[1].level, Level::Warn);

  EXPECT_EQ(capture.with_message("second").size(), 1u);
  EXPECT_TRUE(capture.with_message("absent").empty());
  capture.clear();
  EXPECT_TRUE(capture.events().empty());
}

TEST(LogCapture, LevelsAndNames) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");

  // A Capture at Warn keeps Warn and Error only, so the three lower calls leave nothing.
  Capture capture(Level::Warn);
  trace("t", "trace");
  debug("t", "debug");
  info("t", "info");
  warn("t", "warn");
  error("t", "error");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "warn");
  EXPECT_EQ(events[1].message, "error");
}

// A sink that wants one target only and counts what it is asked and given.
class TargetSink : public Sink {
 public:
  explicit TargetSink(std::string target) : target_(std::move(target)) {}
  bool enabled(Level, std::string_view target) const override {
    // asked is mutable and atomic because enabled is const and may be called from several threads
    // at once.
    ++asked;
    return target == target_;
  }
  void write(const Event& event) override {
    ++written;
    last_message = event.message;
  }
  mutable std::atomic<int> asked{0};
  std::atomic<int> written{0};
  std::string last_message;

 private:
  std::string target_;
};

TEST(LogSinks, EnabledDecidesBeforeAnEventIsDelivered) {
  // With no sink registered, enabled is false even at Error.
  EXPECT_FALSE(enabled(Level::Error, "anything"));  // no sink at all

  auto sink = std::make_shared<TargetSink>("vornhelm::server");
  add_sink(sink);
  EXPECT_TRUE(enabled(Level::Trace, "vornhelm::server"));
  EXPECT_FALSE(enabled(Level::Error, "pal::dns"));

  // The sink answers false for pal::dns, so write is not called and written stays 0.
  error("pal::dns", "not for this sink");
  EXPECT_EQ(sink->written, 0);
  debug("vornhelm::server", "for this sink");
  EXPECT_EQ(sink->written, 1);
  EXPECT_EQ(sink->last_message, "for this sink");

  Event prebuilt;
  prebuilt.level = Level::Info;
  prebuilt.target = "vornhelm::server";
  prebuilt.message = "prebuilt";
  // emit delivers an Event built by hand, still through the sink's target check.
  emit(prebuilt);
  EXPECT_EQ(sink->written, 2);
  EXPECT_EQ(sink->last_message, "prebuilt");

  remove_sink(sink);
  debug("vornhelm::server", "after removal");
  EXPECT_EQ(sink->written, 2);
  EXPECT_FALSE(enabled(Level::Trace, "vornhelm::server"));
}

// Both captures get "both"; once inner is destroyed only outer receives, leaving outer with two
// events.
TEST(LogSinks, CaptureEndsWithItsScope) {
  auto outer = std::make_unique<Capture>();
  {
    Capture inner;
    info("t", "both");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info("t", "outer only");
  EXPECT_EQ(outer->events().size(), 2u);
  outer.reset();
  // Destroying the last Capture leaves no sink, so enabled turns false.
  EXPECT_FALSE(enabled(Level::Error, "t"));
}

// Logging from inside a sink, and a sink removing itself while it writes, must not deadlock: the
// registry lock is not held while sinks run.
class ReentrantSink : public Sink {
 public:
  bool enabled(Level, std::string_view target) const override { return target == "reentrant"; }
  // The nested event has target "nested", so only the Capture takes it; self is a weak_ptr, so the
  // sink does not keep itself alive.
  void write(const Event& event) override {
    info("nested", "logged from a sink: " + event.message);
    remove_sink(self.lock());
  }
  std::weak_ptr<Sink> self;
};

TEST(LogSinks, SinksMayLogAndRemoveThemselves) {
  Capture capture;
  auto sink = std::make_shared<ReentrantSink>();
  sink->self = sink;
  add_sink(sink);
  info("reentrant", "first");
  info("reentrant", "second");  // the sink is gone by now
  EXPECT_EQ(capture.with_message("logged from a sink: first").size(), 1u);
  EXPECT_TRUE(capture.with_message("logged from a sink: second").empty());
  // Three events: "first", its nested line, and "second", which only the Capture receives because
  // the sink removed itself.
  EXPECT_EQ(capture.events().size(), 3u);
}

TEST(LogSinks, ConcurrentLoggingWhileSinksChange) {
  Capture capture(Level::Info);
  constexpr int kThreads = 8, kEvents = 2000;
  std::atomic<bool> stop{false};
  // churn keeps adding and removing a sink whose target no logger uses, so the registry changes
  // while the logger threads run.
  std::thread churn([&] {
    while (!stop) {
      auto s = std::make_shared<TargetSink>("churn");
      add_sink(s);
      remove_sink(s);
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      for (int k = 0; k < kEvents; ++k) {
        info("tarnwick::test", "event", {{"thread", std::to_string(t)}});
        // Debug events fall below the Info capture and must not be counted.
        debug("tarnwick::test", "below the capture's level");
      }
    });
  }
  for (auto& th : loggers) th.join();
  stop = true;
  churn.join();

  const auto events = capture.events();
  // 8 threads × 2000 = 16000 Info events, none lost while sinks change; the tally per thread then
  // checks each thread gave its 2000.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::vector<int> per_thread(kThreads, 0);
  for (const auto& e : events) ++per_thread[std::stoi(*e.field("thread"))];
  for (int count : per_thread) EXPECT_EQ(count, kEvents);
}

}  // namespace
}  // namespace tarnwick::log
