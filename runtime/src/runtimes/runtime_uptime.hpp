// How long the runtime has been up: counted from the first time the main loop started in this
// process, across its restarts, on the monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::runtimes {

// A cell written once and read by any thread without a lock.
class RuntimeStartInstant {
 public:
  // Stores `clock.now()` unless an instant is already held; the first one stays.
  void mark_started(const utils::MonotonicClock& clock);
  // Time since the stored instant (zero should the clock read earlier), or ScriptRuntimeError
  // "Runtime start time not initialized" before any start was marked.
  TarnwickResult<std::chrono::nanoseconds> uptime(const utils::MonotonicClock& clock) const;

 private:
  static constexpr std::int64_t unset = INT64_MIN;
  std::atomic<std::int64_t> start_ns_{unset};
};

// The process's own cell: the main loop calls set_runtime_start on entry to every run.
void set_runtime_start(const utils::MonotonicClock& clock = utils::system_monotonic_clock());
TarnwickResult<std::chrono::nanoseconds> runtime_uptime(
    const utils::MonotonicClock& clock = utils::system_monotonic_clock());

}  // namespace tarnwick::runtimes
