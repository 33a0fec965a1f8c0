// Which error reports went out today: each distinct report (its logger and its text) is sent at
// most once per UTC calendar day; the first check on a later date starts the day afresh. A report
// whose sending fails is forgotten again, so a later one of the same kind may still go out that day.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/src/utils/clock.hpp"

namespace tarnwick_desktop::logging::event_cache {

// What the cache reads of a report about to be sent.
struct ReportEvent {
  std::optional<std::string> message;
  std::optional<std::string> logger;  // the target of the log event behind it
  std::vector<std::optional<std::string>> exception_values;
};

// The report's key: the logger in debug form (None, or Some("...")), "-", then the message or,
// without one, the last exception's value. None when the report has neither text.
std::optional<std::string> cache_key(const ReportEvent& event);

class EventCache {
 public:
  explicit EventCache(const tarnwick::utils::WallClock& clock = tarnwick::utils::system_wall_clock());

  // True when a report with the same key was already let through today; otherwise its key is
  // recorded and false returned. A report without a key is always let through and never recorded.
  bool seen_today(const ReportEvent& event);
  // Undoes the record of a report that could not be sent.
  void forget(const ReportEvent& event);

 private:
  const tarnwick::utils::WallClock* clock_;
  std::mutex mutex_;
  std::chrono::system_clock::time_point last_reset_;
  std::unordered_set<std::string> keys_;  // the SHA-256 of each key let through today
};

}  // namespace tarnwick_desktop::logging::event_cache
