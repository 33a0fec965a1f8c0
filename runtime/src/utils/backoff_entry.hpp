// When a failing operation may be tried again: the caller reports each outcome and asks for the
// release time; the delay grows by a factor on every failure in a row, up to a ceiling, and a
// success starts over. Knows nothing about what is being retried; time comes from an injected
// monotonic clock so tests drive it.
#pragma once

#include <chrono>

#include "runtime/src/utils/clock.hpp"

namespace tarnwick::utils {

struct BackoffPolicy {
  std::chrono::milliseconds initial_delay{1000};
  double multiply_factor = 2.0;
  std::chrono::milliseconds maximum_delay{std::chrono::minutes(5)};
};

class BackoffEntry {
 public:
  BackoffEntry(BackoffPolicy policy, const MonotonicClock& clock);

  // Records one outcome: a failure pushes the release time out, a success clears it.
  void inform_of_request(bool succeeded);
  // Failures in a row since the last success.
  unsigned failure_count() const { return failure_count_; }
  // The earliest time the next try may start (now or earlier once released).
  MonotonicClock::time_point release_time() const { return release_time_; }
  bool should_reject_request() const { return clock_.now() < release_time_; }
  MonotonicClock::duration time_until_release() const;

 private:
  BackoffPolicy policy_;
  const MonotonicClock& clock_;
  unsigned failure_count_ = 0;
  MonotonicClock::time_point release_time_{};
};

}  // namespace tarnwick::utils
