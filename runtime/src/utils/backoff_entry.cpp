/*
 * Tracks retry backoff. Each reported failure sets the release time to now plus initial_delay ×
 * factor^(failures−1), capped at maximum_delay. A success zeroes the count and releases at once.
 */
#include "runtime/src/utils/backoff_entry.hpp"

#include <algorithm>
#include <cmath>

namespace tarnwick::utils {

BackoffEntry::BackoffEntry(BackoffPolicy policy, const MonotonicClock& clock) : policy_(policy), clock_(clock) {}

void BackoffEntry::inform_of_request(bool succeeded) {
  if (succeeded) {
    failure_count_ = 0;
    release_time_ = clock_.now();
    return;
  }
  ++failure_count_;
  // Computed in floating point and clamped before converting, so a long streak cannot overflow.
  const double factor = std::pow(policy_.multiply_factor, static_cast<double>(failure_count_ - 1));
  // With the defaults, the third failure in a row gives 1000 × 2² = 4000 ms.
  const double wanted = static_cast<double>(policy_.initial_delay.count()) * factor;
  const double ceiling = static_cast<double>(policy_.maximum_delay.count());
  const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wanted, ceiling)));
  release_time_ = clock_.now() + delay;
}

MonotonicClock::duration BackoffEntry::time_until_release() const {
  const auto now = clock_.now();
  // Clamped at zero, so a released entry never reports a negative wait.
  return now < release_time_ ? release_time_ - now : MonotonicClock::duration::zero();
}

}  // namespace tarnwick::utils
