/*
 * Keeps the pacing state shared across runs: each service's last run time and outcome, and the
 * durations of past test cycles, each behind its own mutex. The interval check skips a service
 * whose interval has not elapsed since its last recorded run. On first sight, it staggers the
 * service with a randomly back-dated record. The period check runs a service only while runtime
 * uptime modulo its period is below the median cycle time. A skip from either check reports the
 * service's last recorded success, or failure when there is none.
 */
#include "runtime/src/procedure/scheduling.hpp"

#include <algorithm>

#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure {

namespace {

using std::chrono::nanoseconds;

// Example: secs 90 and nanos 5 give 90000000005 ns; secs is capped one below the largest whole
// second, so adding nanos below one second cannot overflow.
nanoseconds to_nanos(const Duration& d) {
  // Intervals and periods come from minutes in the configuration; saturate rather than wrap.
  constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(nanoseconds::max().count() / 1000000000) - 1;
  const std::uint64_t secs = std::min(d.secs, max_secs);
  return nanoseconds(static_cast<std::int64_t>(secs) * 1000000000 + d.nanos);
}

std::string whole_seconds(nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void ProcedureSchedule::record_service_run(const std::string& service_uid, utils::MonotonicClock::time_point ran_at,
                                           bool success) {
  std::lock_guard lock(runs_mutex_);
  log::trace(kSchedulingTarget, "Recorded service " + service_uid);
  // Overwrites any earlier record, so only the latest run of each service is kept.
  last_runs_.insert_or_assign(service_uid, ServiceRunRecord{ran_at, success});
}

std::optional<ServiceRunRecord> ProcedureSchedule::last_service_run(const std::string& service_uid) const {
  std::lock_guard lock(runs_mutex_);
  auto found = last_runs_.find(service_uid);
  if (found == last_runs_.end()) return std::nullopt;
  return found->second;
}

void ProcedureSchedule::record_test_cycle_duration(nanoseconds duration) {
  std::lock_guard lock(durations_mutex_);
  // Once set, later median queries are computed from the vector instead of returning nothing on
  // the first call.
  durations_created_ = true;
  log::trace(kSchedulingTarget, "Test cycle took " + whole_seconds(duration) + "s");
  durations_.push_back(duration);
}

std::optional<nanoseconds> ProcedureSchedule::median_test_cycle_time() {
  std::lock_guard lock(durations_mutex_);
  // The first query before any record only sets the flag; an empty vector afterwards also yields
  // nothing.
  if (!durations_created_) {
    durations_created_ = true;
    log::trace(kSchedulingTarget, "Initialised test cycle duration vec");
    return std::nullopt;
  }
  const std::size_t n = durations_.size();
  if (n == 0) return std::nullopt;
  // Sorts the stored vector in place on every query.
  std::sort(durations_.begin(), durations_.end());
  if (n % 2 == 1) return durations_[(n - 1) / 2];
  // The mean of the two middle entries, without overflowing their sum.
  const nanoseconds a = durations_[n / 2 - 1];
  const nanoseconds b = durations_[n / 2];
  // Example: 3 ns and 5 ns give 1 + 2 + (1 + 1) / 2 = 4 ns.
  return a / 2 + b / 2 + nanoseconds((a.count() % 2 + b.count() % 2) / 2);
}

ScheduleDecision ProcedureSchedule::check_testing_interval(const Procedure& procedure) {
  if (!procedure.service || !procedure.service_config || !procedure.service_config->service_test_interval)
    return ScheduleDecision::Run();
  const std::string& uid = *procedure.service;
  const Duration& interval_d = *procedure.service_config->service_test_interval;
  const nanoseconds interval = to_nanos(interval_d);
  log::trace(kSchedulingTarget, "Service " + procedure.service_title + " (" + uid + ") should be run every " +
                                    std::to_string(interval_d.secs) + "s");
  const auto now = clock_.now();
  if (auto record = last_service_run(uid)) {
    // An elapsed time below zero is clamped to zero, which is below any interval.
    const nanoseconds elapsed = std::max(nanoseconds(0), std::chrono::duration_cast<nanoseconds>(now - record->ran_at));
    log::trace(kSchedulingTarget, "Service " + procedure.service_title + " was ran " + whole_seconds(elapsed) + "s ago");
    if (elapsed < interval) {
      log::debug(kSchedulingTarget, "Service: " + procedure.service_title + " has a testing interval of " +
                                        std::to_string(interval_d.secs) +
                                        "s which is longer than the time since the last test which is " +
                                        whole_seconds(elapsed));
      // The skip carries the last recorded outcome, so the service keeps its reported state.
      return ScheduleDecision::Skip(record->success);
    }
    return ScheduleDecision::Run();
  }
  // First encounter: pretend the service ran a random part of an interval ago, so that services
  // configured together do not all fall due in the same cycle. An interval below one second has no
  // range to stagger in and is not staggered.
  if (interval_d.secs == 0) return ScheduleDecision::Run();
  // r lies in 0 to interval minus one; e.g. an interval of 600 s with r = 150 back-dates a failed
  // run to 150 s ago and logs a 450 s stagger.
  const std::uint64_t r = random_.next_u64() % interval_d.secs;
  const auto offset = std::chrono::seconds(static_cast<std::int64_t>(r));
  // No back-dating when the clock reading is younger than the offset, since now minus offset would
  // fall before the clock's epoch.
  if (now.time_since_epoch() < offset) return ScheduleDecision::Run();
  log::debug(kSchedulingTarget, "Staggering " + uid + " by " + std::to_string(interval_d.secs - r) + "s");
  record_service_run(uid, now - offset, false);
  return ScheduleDecision::Run();
}

TarnwickResult<ScheduleDecision> ProcedureSchedule::check_testing_period(const Procedure& procedure,
                                                                         const UptimeSource& uptime_source) {
  if (!procedure.service || !procedure.service_config || !procedure.service_config->service_test_period)
    return ScheduleDecision::Run();
  const std::string& uid = *procedure.service;
  const Duration& period_d = *procedure.service_config->service_test_period;
  // A zero period would make the modulo below divide by zero.
  if (period_d.secs == 0 && period_d.nanos == 0) {
    log::trace(kSchedulingTarget,
               "Service " + procedure.service_title + " has a period of 0, short circuiting the check.");
    return ScheduleDecision::Run();
  }
  const auto median = median_test_cycle_time();
  // No median yet, on the first query or with no recorded cycles, means run.
  if (!median) return ScheduleDecision::Run();
  auto uptime = uptime_source.runtime_uptime();
  if (!uptime) return std::unexpected(uptime.error());
  log::debug(kSchedulingTarget, "Service " + procedure.service_title + " (" + uid + ") has a period of " +
                                    debug::duration(period_d.secs, period_d.nanos) +
                                    "\nThe runtime has been running for " + whole_seconds(*uptime) +
                                    "s\nThe median test cycle time is " + whole_seconds(*median) + "s");
  // 128-bit arithmetic keeps secs times 1e9 from overflowing for any 64-bit secs; negative uptime
  // and median are clamped to zero.
  const unsigned __int128 up = static_cast<unsigned __int128>(std::max<std::int64_t>(0, uptime->count()));
  const unsigned __int128 period =
      static_cast<unsigned __int128>(period_d.secs) * 1000000000u + period_d.nanos;
  const unsigned __int128 med = static_cast<unsigned __int128>(std::max<std::int64_t>(0, median->count()));
  // Runs only in the first median-length slice of each period. Example: period 3600 s, median 120
  // s and uptime 7250 s give a remainder of 50 s, so the service runs; at uptime 7400 s the
  // remainder of 200 s skips it.
  if (up % period < med) return ScheduleDecision::Run();
  log::debug(kSchedulingTarget, "Service " + procedure.service_title + " is out of its testing period of " +
                                    std::to_string(period_d.secs) + "s, skipping it for this cycle");
  if (auto record = last_service_run(uid)) return ScheduleDecision::Skip(record->success);
  log::warn(kSchedulingTarget, "Service " + uid + " needs to be skipped for its rate limit but has not been run yet.");
  // With no record, the skip reports failure.
  return ScheduleDecision::Skip(false);
}

// One process-wide instance, built on first use with the system clock and random source.
ProcedureSchedule& process_schedule() {
  static ProcedureSchedule schedule(utils::system_monotonic_clock(), utils::system_random());
  return schedule;
}

}  // namespace tarnwick::procedure
