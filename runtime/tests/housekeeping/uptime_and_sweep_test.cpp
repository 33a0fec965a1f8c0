/*
 * Tests the runtime uptime cell and the filter that picks stale issues. RuntimeStartInstant fails
 * until it is marked started and keeps only the first start instant; uptime is measured from that
 * instant against a given monotonic clock. runtime_uptime and set_runtime_start use one cell for
 * the whole process. is_stale_issue and stale_issue_key are checked against a fixed wall clock for
 * unseen issues with various start times.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "runtime/src/entity_uploader/issue_sweep_filter.hpp"
#include "runtime/src/runtimes/runtime_uptime.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeUptime, FailsUntilStartedThenCountsFromTheFirstStart) {
  utils::ManualMonotonicClock clock;
  runtimes::RuntimeStartInstant cell;
  auto before = cell.uptime(clock);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "The Script failed to complete it's run Runtime start time not initialized");

  cell.mark_started(clock);
  clock.advance(90s);
  cell.mark_started(clock);  // a later run of the main loop keeps the first instant
  clock.advance(1500ms);
  // 90 s plus 1.5 s gives 91 500 ms, counted from the first mark.
  EXPECT_EQ(cell.uptime(clock).value(), 91500ms);

  utils::ManualMonotonicClock earlier(utils::MonotonicClock::time_point{});
  // This clock reads its epoch, earlier than the marked start, and uptime is zero rather than
  // negative.
  EXPECT_EQ(cell.uptime(earlier).value(), 0ns);
}

// The cell is checked as unset before the first set, and a second set leaves the first instant in
// place.
TEST(RuntimeUptime, ProcessCellIsSetOnce) {
  utils::ManualMonotonicClock clock;
  ASSERT_FALSE(runtimes::runtime_uptime(clock).has_value());
  runtimes::set_runtime_start(clock);
  clock.advance(5s);
  runtimes::set_runtime_start(clock);
  EXPECT_EQ(runtimes::runtime_uptime(clock).value(), 5s);
}

struct Key {
  std::string code;
  std::string service;
  std::optional<std::string> network_key;
  // Keys compare field by field, including whether a network key is present.
  bool operator==(const Key&) const = default;
};

TEST(IssueSweepFilter, StaleOnlyWhenUnseenAndStartedMoreThanADayAgo) {
  // now carries nanoseconds, so the one-nanosecond boundary case lands exactly.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 5h + 123456789ns;
  utils::ManualWallClock clock(now);
  const models::Timestamp t_now = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  struct Case {
    const char* name;
    bool seen;
    models::Timestamp start;
    bool stale;
  };
  const Case cases[] = {
      {"seen a week ago", true, t_now - std::chrono::days(7), false},
      {"exactly one day", false, t_now - 86400s, false},
      {"one day and 1 ns", false, t_now - 86400s - 1ns, true},
      {"one day and 1 us", false, t_now - 86400s - 1us, true},
      {"23 hours", false, t_now - 23h, false},
      {"start in the future", false, t_now + 1h, false},
  };
  const Key with_network{"code", "svc", "net-1"};
  const Key without_network{"code", "svc", std::nullopt};
  for (const auto& c : cases) {
    models::EmittedIssue issue;
    issue.seen = c.seen;
    issue.start_time = c.start;
    issue.timestamp = t_now;  // a recent emission does not keep an old issue
    EXPECT_EQ(entity_uploader::is_stale_issue(c.seen, c.start, clock), c.stale) << c.name;
    auto a = entity_uploader::stale_issue_key(with_network, issue, clock);
    auto b = entity_uploader::stale_issue_key(without_network, issue, clock);
    // A key is returned only for a stale issue, and unchanged whether or not it has a network key.
    EXPECT_EQ(a.has_value(), c.stale) << c.name;
    if (c.stale) {
      EXPECT_EQ(*a, with_network);
      EXPECT_EQ(*b, without_network);
    }
  }
}

}  // namespace
}  // namespace tarnwick
