// The front-end messenger: held notices, the record of showing errors and warnings, the channel's
// bound and the re-sending of what is showing when a page announces itself again.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "desktop/shell/tests/eventually.hpp"

namespace tarnwick_desktop::front_end_messenger {
namespace {
using tarnwick_desktop::testing::eventually;
using Kind = FrontEndMessageType;

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;  // "name payload"
  AppHandle app() {
    return AppHandle([this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(name) + " " + std::string(payload));
      return true;
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  bool has(std::size_t n) { return eventually([&] { return seen().size() >= n; }); }
};

// The event as the front end receives it: the payload's JSON text as a JSON string.
std::string ev(std::string_view name, std::int32_t code) {
  return std::string(name) + " \"{\\\"message\\\":" + std::to_string(code) + "}\"";
}

TEST(FrontEndMessenger, RepeatsAndUnmatchedEndsAreDropped) {
  Recorder rec;
  Messenger m;
  m.start(rec.app());
  ASSERT_TRUE(m.start_sending());
  m.send_message(Kind::RuntimeError, code_object(9));
  m.send_message(Kind::RuntimeError, code_object(9));
  m.send_message(Kind::Warning, code_object(9));  // a warning of the same number is its own notice
  m.send_message(Kind::RuntimeErrorResolved, code_object(9));
  m.send_message(Kind::RuntimeErrorResolved, code_object(9));
  m.send_message(Kind::WarningResolved, code_object(4));  // never raised
  m.send_message(Kind::RuntimeError, code_object(9));
  m.send_message(Kind::Configured, "\"\"");
  m.send_message(Kind::Configured, "null");
  m.send_message(Kind::RuntimeError, code_object(-3));
  const std::vector<std::string> expected = {
      ev("runtime_error", 9), ev("warning", 9),           ev("runtime_error_resolved", 9), ev("runtime_error", 9),
      "configured \"\\\"\\\"\"", "configured \"null\"", ev("runtime_error", -3),
  };
  ASSERT_TRUE(rec.has(expected.size()));
  EXPECT_EQ(rec.seen(), expected);
}

TEST(FrontEndMessenger, HeldUntilTheFrontEndIsLive) {
  Recorder rec;
  Messenger m;
  EXPECT_EQ(m.start_sending().error(), "FRONTEND Message hasn't started yet.");
  m.send_message(Kind::RuntimeError, code_object(13));  // before start: held without a check
  m.send_message(Kind::RuntimeError, code_object(13));
  m.start(rec.app());
  m.send_message(Kind::Warning, code_object(1));  // between start and app-live: in the channel
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rec.seen().empty());
  ASSERT_TRUE(m.start_sending());
  ASSERT_TRUE(rec.has(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{ev("warning", 1), ev("runtime_error", 13)}));
}

TEST(FrontEndMessenger, ReloadedPageIsShownWhatIsStillShowing) {
  Recorder rec;
  Messenger m;
  m.start(rec.app());
  ASSERT_TRUE(m.start_sending());
  m.send_message(Kind::RuntimeError, code_object(5));
  m.send_message(Kind::Warning, code_object(6));
  m.send_message(Kind::RuntimeError, code_object(7));
  m.send_message(Kind::RuntimeErrorResolved, code_object(7));
  ASSERT_TRUE(rec.has(4));
  ASSERT_TRUE(m.start_sending());  // the page loaded again
  ASSERT_TRUE(rec.has(6));
  auto seen = rec.seen();
  std::vector<std::string> again(seen.begin() + 4, seen.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{ev("runtime_error", 5), ev("warning", 6)}));
  // The record is unchanged: a repeat is still dropped, an end still passes.
  m.send_message(Kind::RuntimeError, code_object(5));
  m.send_message(Kind::RuntimeErrorResolved, code_object(5));
  ASSERT_TRUE(rec.has(7));
  EXPECT_EQ(rec.seen().back(), ev("runtime_error_resolved", 5));
}

TEST(FrontEndMessenger, FullChannelDropsWithoutMarkingItShowing) {
  Recorder rec;
  Messenger m;
  m.start(rec.app());  // not live: nothing leaves the channel
  for (int code = 0; code < 100; ++code) m.send_message(Kind::RuntimeError, code_object(code));
  m.send_message(Kind::RuntimeError, code_object(100));  // the 101st is dropped
  ASSERT_TRUE(m.start_sending());
  ASSERT_TRUE(rec.has(100));
  m.send_message(Kind::RuntimeError, code_object(100));  // so it can be raised again
  ASSERT_TRUE(rec.has(101));
  EXPECT_EQ(rec.seen().back(), ev("runtime_error", 100));
  EXPECT_EQ(rec.seen()[99], ev("runtime_error", 99));
}

}  // namespace
}  // namespace tarnwick_desktop::front_end_messenger
