// How often an event that others can repeat at will (a refused call, say) is reported, so that a
// flood of them cannot fill the log: the first is reported at once; later ones are counted, and the
// first that comes once the interval has passed since the last report is reported with that count.
// Nothing is reported between events: a count is reported by the event after it. Knows nothing
// about what is reported; time comes from an injected monotonic clock so tests drive it. Events
// arrive on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/src/utils/clock.hpp"

namespace tarnwick::utils {

class ReportThrottle {
 public:
  ReportThrottle(MonotonicClock::duration interval, const MonotonicClock& clock);

  // Counts one event. When it is to be reported: how many events the report stands for, those
  // since the last report and this one; nothing when it is only counted.
  std::optional<std::uint64_t> note();

 private:
  const MonotonicClock::duration interval_;
  const MonotonicClock& clock_;
  std::mutex mutex_;
  std::optional<MonotonicClock::time_point> last_report_;
  std::uint64_t unreported_ = 0;
};

}  // namespace tarnwick::utils
