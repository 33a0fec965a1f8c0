// What ends a blocking network wait early: a deadline, or the caller's stop flag (a cancelled call).
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace tarnwick::net {

using Clock = std::chrono::steady_clock;

struct Bounds {
  std::optional<Clock::time_point> deadline;  // none: no limit
  const std::atomic<bool>* stop = nullptr;

  bool over() const;
  bool stopped() const { return stop && stop->load(); }
};

}  // namespace tarnwick::net
