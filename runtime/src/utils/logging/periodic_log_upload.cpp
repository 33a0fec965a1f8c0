/*
 * Runs a coroutine that uploads logs from Head every N minutes, with N supplied through a sender
 * handle. IntervalWatch is the state they share: send() stores the latest interval under a mutex
 * and bumps a version, changed() waits until a version is unseen or the sender has closed, and
 * borrow_and_mark_seen() reads the value. The task sleeps until the next deadline or a change,
 * whichever comes first. Dropping the sender ends the task.
 */
#include "runtime/src/utils/logging/periodic_log_upload.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <variant>

#include "runtime/src/utils/log.hpp"

namespace tarnwick::logging {

namespace {

constexpr std::string_view kPeriodicLogUploadTarget = "tarnwick::utils::logging";

}  // namespace

IntervalWatch::IntervalWatch(asio::any_io_executor executor) : wake_(executor, 1) {}

// Only the latest value is kept: two sends before the task reads give it the second. Fails once
// the task has closed its side.
bool IntervalWatch::send(std::optional<std::uint64_t> minutes) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    value_ = minutes;
    ++version_;
  }
  // The wake is only a signal. changed() rechecks the state under the lock after each one, so a
  // stale or already pending wake does no harm.
  wake_.try_send(asio::error_code{}, 0);
  return true;
}

void IntervalWatch::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  wake_.try_send(asio::error_code{}, 0);
}

void IntervalWatch::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
}

asio::awaitable<bool> IntervalWatch::changed() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Checked before closing, so a value sent just before the sender closed is still delivered.
      if (version_ != seen_) co_return true;
      if (sender_closed_) co_return false;
    }
    co_await wake_.async_receive(asio::use_awaitable);
  }
}

std::optional<std::uint64_t> IntervalWatch::borrow_and_mark_seen() {
  std::lock_guard lock(mutex_);
  seen_ = version_;
  return value_;
}

PeriodicLogUploadSender::~PeriodicLogUploadSender() {
  if (watch_) watch_->close_sender();
}

void PeriodicLogUploadSender::send(std::optional<std::uint64_t> minutes) {
  if (!watch_ || !watch_->send(minutes)) {
    log::error(kPeriodicLogUploadTarget, "Unable to send periodic log upload interval to task");
  }
}

asio::awaitable<void> periodic_log_upload_task(std::shared_ptr<IntervalWatch> watch,
                                               std::shared_ptr<DebugLogUploadSequence> uploads,
                                               utils::MonotonicClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::uint64_t> current;
  // The armed timer: the next tick's deadline. Ticks are due every period from the arming, so
  // ticks missed during a long upload follow each other at once afterwards.
  std::optional<utils::MonotonicClock::time_point> next_tick;

  // A zero period cannot drive a timer: it is treated as no period, with a warning.
  const auto read_value = [&]() -> std::optional<std::uint64_t> {
    auto value = watch->borrow_and_mark_seen();
    if (value && *value == 0) {
      log::warn(kPeriodicLogUploadTarget, "Periodic log upload interval of 0 minutes ignored");
      return std::nullopt;
    }
    return value;
  };
  const auto closed = [&] {
    log::warn(kPeriodicLogUploadTarget, "Periodic log upload task channel closed unexpectedly");
    watch->close_receiver();
  };

  for (;;) {
    if (!next_tick) {
      if (!co_await watch->changed()) {
        closed();
        co_return;
      }
      if (auto value = read_value()) {
        log::info(kPeriodicLogUploadTarget, "Starting periodic log upload task with interval: " + std::to_string(*value));
        current = value;
        // The first upload is due at once, then one every period.
        next_tick = clock.now();
      }
      continue;
    }

    auto which = co_await (clock.sleep_until(*next_tick) || watch->changed());
    if (which.index() == 0) {
      // The deadline advances from the previous one, not from now. With 60 minutes and a
      // 130-minute upload starting at 10:00, the 11:00 and 12:00 deadlines have both passed and
      // run back to back.
      next_tick = *next_tick + std::chrono::minutes(*current);
      log::info(kPeriodicLogUploadTarget, "Periodic log upload task triggered");
      auto result = co_await uploads->upload_logs_from_head(models::DebugLogUploadType::Periodic);
      if (!result) {
        log::error(kPeriodicLogUploadTarget, "Error while trying to upload periodic checkpoint log", {{"e", result.error().message()}});
      }
      continue;
    }
    // A change that reports false means the sender is gone.
    if (!std::get<1>(which)) {
      closed();
      co_return;
    }
    auto value = read_value();
    // Resending the current interval keeps the schedule instead of uploading again at once.
    if (value && value == current) continue;
    if (value) {
      log::info(kPeriodicLogUploadTarget, "Updating periodic log upload interval to: " + std::to_string(*value));
      current = value;
      next_tick = clock.now();
    } else {
      log::info(kPeriodicLogUploadTarget, "Stopping periodic log upload task");
      current.reset();
      next_tick.reset();
    }
  }
}

PeriodicLogUploadSender start_periodic_log_upload_task(asio::any_io_executor executor,
                                                       std::shared_ptr<DebugLogUploadSequence> uploads,
                                                       utils::MonotonicClock& clock) {
  auto watch = std::make_shared<IntervalWatch>(executor);
  // The task and the returned sender share the watch, which lives as long as either holds it.
  asio::co_spawn(executor, periodic_log_upload_task(watch, std::move(uploads), clock), asio::detached);
  return PeriodicLogUploadSender(watch);
}

}  // namespace tarnwick::logging
