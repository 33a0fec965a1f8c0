// Connects the procedure runner's UptimeSource to the process's runtime start instant.
#pragma once

#include "runtime/src/procedure/scheduling.hpp"
#include "runtime/src/runtimes/runtime_uptime.hpp"

namespace tarnwick::runtimes::adapters {

class RuntimeUptimeSource : public procedure::UptimeSource {
 public:
  explicit RuntimeUptimeSource(const utils::MonotonicClock& clock = utils::system_monotonic_clock()) : clock_(clock) {}
  TarnwickResult<std::chrono::nanoseconds> runtime_uptime() const override { return runtimes::runtime_uptime(clock_); }

 private:
  const utils::MonotonicClock& clock_;
};

}  // namespace tarnwick::runtimes::adapters
