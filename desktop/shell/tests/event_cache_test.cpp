// Error reports once per key and UTC day.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/shell/src/utils/logging/event_cache.hpp"
#include "desktop/shell/tests/captured_log.hpp"

namespace tarnwick_desktop::logging::event_cache {
namespace {

using namespace std::chrono;

class EventCacheClock final : public tarnwick::utils::WallClock {
 public:
  system_clock::time_point now() const override { return at; }
  system_clock::time_point at = sys_days{2026y / 12 / 15} + 23h + 59min + 59s;
};

TEST(EventCache, KeysTellLoggersAndTextsApart) {
  struct Case {
    ReportEvent event;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {{"boom", "tarnwick::a", {}}, "Some(\"tarnwick::a\")-boom"},
      {{"boom", std::nullopt, {}}, "None-boom"},
      // The message wins over the exceptions; without one, the last exception's value.
      {{"boom", std::nullopt, {"first", "last"}}, "None-boom"},
      {{std::nullopt, "x", {"first", "last"}}, "Some(\"x\")-last"},
      {{std::nullopt, "x", {"first", std::nullopt}}, std::nullopt},
      {{std::nullopt, "x", {}}, std::nullopt},
      {{"a\"b", "q\"t", {}}, "Some(\"q\\\"t\")-a\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_key(c.event), c.key) << c.key.value_or("<none>");
}

TEST(EventCache, OncePerKeyAndUtcDay) {
  EventCacheClock clock;
  EventCache cache(clock);
  testing_support::CapturedLog log("tarnwick_desktop::utils::logging::event_cache");
  const ReportEvent boom{"boom", "tarnwick::a", {}};

  EXPECT_FALSE(cache.seen_today(boom));
  EXPECT_TRUE(cache.seen_today(boom));
  // Another logger, another key; no text, never recorded.
  EXPECT_FALSE(cache.seen_today({"boom", "tarnwick::b", {}}));
  const ReportEvent textless{std::nullopt, "tarnwick::a", {}};
  EXPECT_FALSE(cache.seen_today(textless));
  EXPECT_FALSE(cache.seen_today(textless));
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front(), "DEBUG Checking if event with cache key (Some(\"tarnwick::a\")-boom) has been seen before");
  EXPECT_EQ(log.lines().size(), 3u);  // the textless ones are not checked

  // Past UTC midnight the day starts afresh; within the new day the report is seen again.
  clock.at += 2s;
  EXPECT_FALSE(cache.seen_today(boom));
  EXPECT_TRUE(cache.seen_today(boom));
  clock.at += 23h;
  EXPECT_TRUE(cache.seen_today(boom));

  // A report that could not be sent may go out again the same day.
  cache.forget(boom);
  EXPECT_FALSE(cache.seen_today(boom));
}

TEST(EventCache, RacingEqualReportsPassOnce) {
  EventCacheClock clock;
  EventCache cache(clock);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!cache.seen_today({"same", "t", {}})) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

}  // namespace
}  // namespace tarnwick_desktop::logging::event_cache
