#include "desktop/shell/src/utils/logging/event_cache.hpp"

namespace tarnwick_desktop::logging::event_cache {

EventCache::EventCache(const tarnwick::utils::WallClock& clock) : clock_(&clock) {}

void EventCache::roll_day() {
  const auto today = std::chrono::floor<std::chrono::days>(clock_->now());
  if (today != day_) {
    day_ = today;
    seen_.clear();
  }
}

bool EventCache::seen_today(const std::string& logger, const std::string& message) {
  std::lock_guard lock(mutex_);
  roll_day();
  return !seen_.emplace(logger, message).second;
}

void EventCache::forget(const std::string& logger, const std::string& message) {
  std::lock_guard lock(mutex_);
  seen_.erase({logger, message});
}

}  // namespace tarnwick_desktop::logging::event_cache
