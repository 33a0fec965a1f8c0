#include "runtime/src/utils/clock.hpp"

#include <asio/async_result.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <system_error>

namespace tarnwick::utils {

asio::awaitable<void> MonotonicClock::sleep_for(duration delay) {
  co_await sleep_until(now() + delay);
}

namespace {

class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() : engine_(std::random_device{}()) {}
  std::uint64_t next_u64() override {
    std::lock_guard lock(mutex_);
    return engine_();
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace

WallClock& system_wall_clock() {
  static SystemWallClock clock;
  return clock;
}

MonotonicClock& system_monotonic_clock() {
  static SystemMonotonicClock clock;
  return clock;
}

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

double RandomSource::uniform(double low, double high) {
  // 53 random bits give every double in [0, 1) its fair share.
  const double unit = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  const double value = low + (high - low) * unit;
  // Rounding can reach `high` itself; the range is half-open.
  return value < high ? value : std::nextafter(high, low);
}

ManualWallClock::ManualWallClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualWallClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualWallClock::set(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  now_ = when;
}

void ManualWallClock::advance(std::chrono::system_clock::duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
}

ManualMonotonicClock::ManualMonotonicClock(time_point start) : now_(start) {}

MonotonicClock::time_point ManualMonotonicClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualMonotonicClock::sleep_until(time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::list<Sleeper>::iterator entry;
    bool registered = false;
    // The sleeper is listed and its wait started under one hold of the lock, the same hold under
    // which `advance` cancels timers: an advance from another thread between the two would
    // otherwise cancel a timer with no wait yet and the wake-up would be lost.
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto wait = asio::async_initiate<decltype(token), void(std::error_code)>(
        [&](auto handler) {
          std::lock_guard lock(mutex_);
          if (now_ < deadline) {
            entry = sleepers_.insert(sleepers_.end(), Sleeper{deadline, timer});
            registered = true;
          } else {
            timer->expires_at(asio::steady_timer::time_point::min());
          }
          timer->async_wait(std::move(handler));
        },
        token);
    co_await std::move(wait);
    if (!registered) co_return;
    bool passed;
    {
      std::lock_guard lock(mutex_);
      sleepers_.erase(entry);
      passed = now_ >= deadline;
    }
    if (passed) co_return;
    // Woken without the deadline passing: only the coroutine's own cancellation does that.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none || ec != asio::error::operation_aborted) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

void ManualMonotonicClock::advance(duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  // Wake in deadline order, so that sleepers resume as they would on a real clock.
  std::vector<const Sleeper*> due;
  for (const auto& sleeper : sleepers_) {
    if (sleeper.deadline <= now_) due.push_back(&sleeper);
  }
  std::stable_sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->deadline < b->deadline; });
  for (const auto* sleeper : due) sleeper->timer->cancel();
}

std::size_t ManualMonotonicClock::sleepers() const {
  std::lock_guard lock(mutex_);
  // A sleeper whose deadline has passed is already being woken, though it stays listed until its
  // task resumes: counting it would let a test mistake it for the task's next pause.
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline > now_; }));
}

SequenceRandom::SequenceRandom(std::vector<std::uint64_t> values) : values_(std::move(values)) {
  if (values_.empty()) values_.push_back(0);
}

std::uint64_t SequenceRandom::next_u64() {
  std::lock_guard lock(mutex_);
  const auto value = values_[next_];
  next_ = (next_ + 1) % values_.size();
  return value;
}

}  // namespace tarnwick::utils
