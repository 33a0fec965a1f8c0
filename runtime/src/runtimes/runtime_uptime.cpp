/*
 * Keeps one process-wide start instant in a function-local static, set by the first mark_started
 * and read by uptime. Instants are nanosecond counts of the monotonic clock held in an atomic,
 * with INT64_MIN meaning unset.
 */
#include "runtime/src/runtimes/runtime_uptime.hpp"

namespace tarnwick::runtimes {

namespace {
std::int64_t ticks(utils::MonotonicClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}
RuntimeStartInstant& process_start() {
  static RuntimeStartInstant cell;
  return cell;
}
}  // namespace

void RuntimeStartInstant::mark_started(const utils::MonotonicClock& clock) {
  std::int64_t expected = unset;
  // A failed exchange is ignored, because it only means an earlier start already stored its
  // instant.
  start_ns_.compare_exchange_strong(expected, ticks(clock.now()), std::memory_order_acq_rel);
}

TarnwickResult<std::chrono::nanoseconds> RuntimeStartInstant::uptime(const utils::MonotonicClock& clock) const {
  const std::int64_t start = start_ns_.load(std::memory_order_acquire);
  if (start == unset) {
    return std::unexpected(TarnwickError::script_runtime_error("Runtime start time not initialized"));
  }
  const std::int64_t now = ticks(clock.now());
  // Clamped at zero. For example, a start of 5000 ns and a reading of 4000 ns give 0 instead of a
  // negative duration.
  return std::chrono::nanoseconds(now > start ? now - start : 0);
}

void set_runtime_start(const utils::MonotonicClock& clock) { process_start().mark_started(clock); }

TarnwickResult<std::chrono::nanoseconds> runtime_uptime(const utils::MonotonicClock& clock) {
  return process_start().uptime(clock);
}

}  // namespace tarnwick::runtimes
