// Clocks and chance, as small interfaces, so that whatever time or randomness decides can be
// driven by a test: wall time for what is stamped or compared with the backend, monotonic time for
// timers and intervals, and a random source for jitter and staggering.
//
// The manual clocks never move on their own; a test advances them and the sleepers whose deadline
// has passed wake up on their own executors. Nothing here sleeps on the real clock in a test.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::utils {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  // Suspends the calling coroutine until now() has reached `deadline`. Cancellation of the
  // awaiting coroutine ends the wait with asio::error::operation_aborted (thrown), as a timer does.
  virtual asio::awaitable<void> sleep_until(time_point deadline) = 0;
  asio::awaitable<void> sleep_for(duration delay);
};

// The process's real clocks.
WallClock& system_wall_clock();
MonotonicClock& system_monotonic_clock();

// A wall clock a test sets and advances.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point when);
  void advance(std::chrono::system_clock::duration by);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

// A monotonic clock a test advances; sleepers wake when it passes their deadline.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  explicit ManualMonotonicClock(time_point start = time_point{} + std::chrono::hours(1));
  time_point now() const override;
  asio::awaitable<void> sleep_until(time_point deadline) override;
  void advance(duration by);
  // How many coroutines are asleep on this clock now, their deadline still ahead: lets a test wait
  // until a task has reached its next pause before it advances time.
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    time_point deadline;
    std::shared_ptr<asio::steady_timer> timer;
  };
  mutable std::mutex mutex_;
  time_point now_;
  std::list<Sleeper> sleepers_;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
  // Uniform in [low, high).
  double uniform(double low, double high);
};

// Seeded once from the operating system; thread-safe.
RandomSource& system_random();

// A fixed sequence, repeated, for tests.
class SequenceRandom final : public RandomSource {
 public:
  explicit SequenceRandom(std::vector<std::uint64_t> values);
  std::uint64_t next_u64() override;

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> values_;
  std::size_t next_ = 0;
};

}  // namespace tarnwick::utils
