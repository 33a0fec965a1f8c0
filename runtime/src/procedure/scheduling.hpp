// What the procedure runner remembers between runs to pace services: when each service last ran
// (and whether it succeeded) and how long each completed run took. A service with a testing
// interval runs at most once per interval; one with a testing period runs only in the first
// median-run-length of each period window counted from the runtime's start.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::procedure {

inline constexpr std::string_view kSchedulingTarget = "tarnwick::procedure::utils";

struct ServiceRunRecord {
  utils::MonotonicClock::time_point ran_at;
  bool success = false;
  bool operator==(const ServiceRunRecord&) const = default;
};

struct ScheduleDecision {
  bool run = true;
  bool success = false;  // with a skip: the success every vertex of the service is marked with
  static ScheduleDecision Run() { return {true, false}; }
  static ScheduleDecision Skip(bool success) { return {false, success}; }
  bool operator==(const ScheduleDecision&) const = default;
};

// The time since the runtime started, or the error that it was never set.
class UptimeSource {
 public:
  virtual ~UptimeSource() = default;
  virtual TarnwickResult<std::chrono::nanoseconds> runtime_uptime() const = 0;
};

class ProcedureSchedule {
 public:
  ProcedureSchedule(utils::MonotonicClock& clock, utils::RandomSource& random) : clock_(clock), random_(random) {}

  void record_service_run(const std::string& service_uid, utils::MonotonicClock::time_point ran_at, bool success);
  std::optional<ServiceRunRecord> last_service_run(const std::string& service_uid) const;
  void record_test_cycle_duration(std::chrono::nanoseconds duration);
  std::optional<std::chrono::nanoseconds> median_test_cycle_time();

  ScheduleDecision check_testing_interval(const Procedure& procedure);
  TarnwickResult<ScheduleDecision> check_testing_period(const Procedure& procedure, const UptimeSource& uptime);

 private:
  utils::MonotonicClock& clock_;
  utils::RandomSource& random_;
  mutable std::mutex runs_mutex_;
  std::map<std::string, ServiceRunRecord> last_runs_;
  std::mutex durations_mutex_;
  bool durations_created_ = false;
  std::vector<std::chrono::nanoseconds> durations_;
};

// The process's one schedule, on the real monotonic clock and the system's random source; created
// on first use and never cleared, so it outlives passes of the main loop.
ProcedureSchedule& process_schedule();

}  // namespace tarnwick::procedure
