/*
 * Counts each event under a mutex and reports the accumulated count when no report was made yet or
 * the interval has passed since the last report.
 */
#include "runtime/src/utils/report_throttle.hpp"

#include <utility>

namespace tarnwick::utils {

ReportThrottle::ReportThrottle(MonotonicClock::duration interval, const MonotonicClock& clock)
    : interval_(interval), clock_(clock) {}

std::optional<std::uint64_t> ReportThrottle::note() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  ++unreported_;
  if (last_report_ && now - *last_report_ < interval_) return std::nullopt;
  last_report_ = now;
  return std::exchange(unreported_, 0);
}

}  // namespace tarnwick::utils
