/*
 * Tests how scripted service checks are paced. ProcedureSchedule runs on a manual monotonic clock
 * and a scripted random source, and decides Run or Skip from a service's test interval and test
 * period. The first interval check of a service staggers it by back-dating a last run by a random
 * offset. Later checks compare the time since the recorded run with the interval. Period checks
 * compare an uptime source against the median of recorded test cycle durations, and captured logs
 * confirm the exact message each decision writes.
 */
#include "runtime/src/procedure/scheduling.hpp"

#include <gtest/gtest.h>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {
namespace {

using namespace std::chrono_literals;

// Uptime source with a settable answer. While value is empty it fails the way an uninitialised
// runtime does, which lets the period test see that error passed through.
struct FixedUptime : UptimeSource {
  std::optional<std::chrono::nanoseconds> value;
  TarnwickResult<std::chrono::nanoseconds> runtime_uptime() const override {
    if (!value) return std::unexpected(TarnwickError::script_runtime_error("Runtime start time not initialized"));
    return *value;
  }
};

// Builds a procedure for service "svc" whose config sets only the given interval and period, in
// whole seconds. Passing nullopt leaves that field unset.
Procedure paced(std::optional<std::uint64_t> interval, std::optional<std::uint64_t> period) {
  Procedure p;
  p.script_id = "icmp_ping";
  p.service = "svc";
  p.service_title = "Intranet";
  ServiceConfig c;
  if (interval) c.service_test_interval = Duration{*interval, 0};
  if (period) c.service_test_period = Duration{*period, 0};
  p.service_config = c;
  return p;
}

struct Fixture {
  utils::ManualMonotonicClock clock;
  // 1200 + 599 = 1799. The first test confirms it acts as a 599 s offset, which leaves 600 − 599 =
  // 1 s of the interval to wait.
  utils::SequenceRandom random{{1200 + 599}};  // offset 599 of a 600 s interval
  ProcedureSchedule schedule{clock, random};
};

TEST(Scheduling, IntervalStaggersThenSkipsUntilItHasPassed) {
  Fixture f;
  log::Capture capture;
  const Procedure p = paced(600, std::nullopt);
  EXPECT_EQ(f.schedule.check_testing_interval(p), ScheduleDecision::Run());
  EXPECT_EQ(capture.with_message("Staggering svc by 1s").size(), 1u);
  // The stagger stores a last run 599 s in the past and marks it unsuccessful, so the skip below
  // reports false.
  EXPECT_EQ(f.schedule.last_service_run("svc"), (ServiceRunRecord{f.clock.now() - 599s, false}));
  // Staggered 599 s back: one second later the interval has passed.
  EXPECT_EQ(f.schedule.check_testing_interval(p), ScheduleDecision::Skip(false));
  f.clock.advance(1s);
  EXPECT_EQ(f.schedule.check_testing_interval(p), ScheduleDecision::Run());  // elapsed == interval runs

  f.schedule.record_service_run("svc", f.clock.now(), true);
  f.clock.advance(120s);
  // Skip carries the success of the last recorded run: true here after the successful record,
  // false earlier after the stagger.
  EXPECT_EQ(f.schedule.check_testing_interval(p), ScheduleDecision::Skip(true));
  EXPECT_EQ(capture
                .with_message("Service: Intranet has a testing interval of 600s which is longer than the time since "
                              "the last test which is 120")
                .size(),
            1u);

  Procedure unpaced = p;
  unpaced.service.reset();  // built-in services are never paced
  EXPECT_EQ(f.schedule.check_testing_interval(unpaced), ScheduleDecision::Run());
}

TEST(Scheduling, StaggerNeedsAClockOldEnoughAndAWholeSecond) {
  // A clock only 10 s past its zero cannot hold a last run 599 s back, so no stagger record is
  // made and the check simply runs.
  utils::ManualMonotonicClock young(utils::MonotonicClock::time_point{} + 10s);
  utils::SequenceRandom random({599});
  ProcedureSchedule schedule(young, random);
  EXPECT_EQ(schedule.check_testing_interval(paced(600, std::nullopt)), ScheduleDecision::Run());
  EXPECT_FALSE(schedule.last_service_run("svc"));
  Procedure sub_second = paced(std::nullopt, std::nullopt);
  // A 0.5 s interval has no whole second to stagger within, so it runs at once.
  sub_second.service_config->service_test_interval = Duration{0, 500000000};
  EXPECT_EQ(schedule.check_testing_interval(sub_second), ScheduleDecision::Run());
}

TEST(Scheduling, MedianOfCycleDurations) {
  struct Case {
    std::vector<std::chrono::nanoseconds> durations;
    std::optional<std::chrono::nanoseconds> median;
  };
  // An odd count gives the middle value after sorting (40, 10, 20 gives 20 s). An even count
  // averages the middle two, so 10 s and 15 s give 12.5 s.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{10s}, 10s},
      {{40s, 10s, 20s}, 20s},
      {{10s, 15s}, 12500ms},
      {{1ns, 2ns}, 1ns},  // 1.5 ns truncates
      {{3ns, 5ns}, 4ns},
  };
  for (const auto& c : cases) {
    Fixture f;
    log::Capture capture;
    // Each case has a fresh fixture, so this first call finds no list, creates it, logs once and
    // reports no median.
    EXPECT_FALSE(f.schedule.median_test_cycle_time());  // creating the list
    EXPECT_EQ(capture.with_message("Initialised test cycle duration vec").size(), 1u);
    for (auto d : c.durations) f.schedule.record_test_cycle_duration(d);
    EXPECT_EQ(f.schedule.median_test_cycle_time(), c.median);
  }
}

TEST(Scheduling, PeriodWindowAgainstUptimeAndMedian) {
  Fixture f;
  FixedUptime uptime;
  const Procedure p = paced(std::nullopt, 3600);
  // No completed run yet: runs, whatever the uptime (even unknown).
  EXPECT_EQ(f.schedule.check_testing_period(p, uptime), ScheduleDecision::Run());
  f.schedule.record_test_cycle_duration(90s);
  // Once a cycle duration exists the uptime is needed. The unset FixedUptime's error comes back
  // wrapped in the script failure message.
  EXPECT_EQ(f.schedule.check_testing_period(p, uptime).error().message(),
            "The Script failed to complete it's run Runtime start time not initialized");
  struct Case {
    std::chrono::nanoseconds uptime;
    bool run;
  };
  // The cases fit a window of the 90 s median at the start of each 3600 s period. 89 s and 3689 s
  // (89 s into the second period) run, while 90 s and 7000 s (3400 s in) skip.
  for (const auto& c : std::vector<Case>{{10s, true}, {89s, true}, {90s, false}, {3600s + 89s, true}, {7000s, false}}) {
    uptime.value = c.uptime;
    log::Capture capture;
    auto d = f.schedule.check_testing_period(p, uptime);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->run, c.run) << c.uptime.count();
    if (!c.run) {
      EXPECT_FALSE(d->success);
      EXPECT_EQ(capture.with_message("Service svc needs to be skipped for its rate limit but has not been run yet.").size(), 1u);
    }
  }
  Procedure zero = paced(std::nullopt, 0);
  // A period of zero turns the window check off, so the procedure runs.
  EXPECT_EQ(f.schedule.check_testing_period(zero, uptime), ScheduleDecision::Run());
}

TEST(Scheduling, FirstTimeServiceOutOfItsPeriodIsStaggeredThenSkippedWithoutTheWarning) {
  Fixture f;
  FixedUptime uptime;
  uptime.value = 1000s;
  f.schedule.median_test_cycle_time();
  f.schedule.record_test_cycle_duration(90s);
  const Procedure p = paced(600, 3600);
  log::Capture capture;
  ASSERT_EQ(f.schedule.check_testing_interval(p), ScheduleDecision::Run());
  // The interval check above staggered the service and left a last-run record. At 1000 s uptime,
  // outside the 90 s window, the period check skips without the "not run yet" warning.
  EXPECT_EQ(f.schedule.check_testing_period(p, uptime), ScheduleDecision::Skip(false));
  EXPECT_TRUE(capture.with_message("Service svc needs to be skipped for its rate limit but has not been run yet.").empty());
}

}  // namespace
}  // namespace tarnwick::procedure
