/*
 * A seen issue is never stale; an unseen one is stale once the clock passes its start by more than
 * a day.
 */
#include "runtime/src/entity_uploader/issue_sweep_filter.hpp"

namespace tarnwick::entity_uploader {

bool is_stale_issue(bool seen, models::Timestamp start_time, const utils::WallClock& clock) {
  if (seen) return false;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now());
  return now - start_time > stale_issue_age;
}

}  // namespace tarnwick::entity_uploader
