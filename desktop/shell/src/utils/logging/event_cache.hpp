// Which error reports went out today: each distinct report (its logger and message) is sent at
// most once per UTC calendar day. A report whose sending fails is forgotten again, so a later one
// of the same kind may still go out that day.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::logging::event_cache {

class EventCache {
 public:
  explicit EventCache(const tarnwick::utils::WallClock& clock = tarnwick::utils::system_wall_clock());

  // True when a report of this logger and message was already let through today; otherwise the
  // report is recorded and false is returned.
  bool seen_today(const std::string& logger, const std::string& message);
  // Undoes the record of a report that could not be sent.
  void forget(const std::string& logger, const std::string& message);

 private:
  void roll_day();

  std::mutex mutex_;
  const tarnwick::utils::WallClock* clock_;
  std::chrono::sys_days day_{};
  std::set<std::pair<std::string, std::string>> seen_;
};

}  // namespace tarnwick_desktop::logging::event_cache
