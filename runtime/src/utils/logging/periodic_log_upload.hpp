// The periodic upload of the agent's debug logs: the backend sets a period in minutes through the
// configuration; the main loop passes the current value after every test cycle over a watch (the
// task sees only the latest value); the task uploads at once when the period is set or changed and
// then once per period, and stops when the value goes away or the main loop ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/src/models/debug_log_upload_type.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::logging {

// The log-upload sequence: fetch the archive from the desktop, upload it to a presigned address,
// emit the log-upload event (logging::upload_logs_from_head in the agent).
class DebugLogUploadSequence {
 public:
  virtual ~DebugLogUploadSequence() = default;
  virtual asio::awaitable<TarnwickResult<void>> upload_logs_from_head(models::DebugLogUploadType type) = 0;
};

// A single-value watch of the optional interval in minutes, from the main loop to the task.
class IntervalWatch {
 public:
  explicit IntervalWatch(asio::any_io_executor executor);
  // Replaces the value and marks it changed (also when equal); false once the task has ended.
  bool send(std::optional<std::uint64_t> minutes);
  void close_sender();
  void close_receiver();
  // Waits for a change not yet seen; false when the sender is gone.
  asio::awaitable<bool> changed();
  std::optional<std::uint64_t> borrow_and_mark_seen();

 private:
  std::mutex mutex_;
  std::optional<std::uint64_t> value_;
  std::uint64_t version_ = 0;
  std::uint64_t seen_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake_;
};

// The main loop's end of the watch; the task ends when it is destroyed.
class PeriodicLogUploadSender {
 public:
  explicit PeriodicLogUploadSender(std::shared_ptr<IntervalWatch> watch) : watch_(std::move(watch)) {}
  PeriodicLogUploadSender(PeriodicLogUploadSender&&) noexcept = default;
  PeriodicLogUploadSender& operator=(PeriodicLogUploadSender&&) noexcept = default;
  ~PeriodicLogUploadSender();
  // Logs "Unable to send periodic log upload interval to task" when the task has gone.
  void send(std::optional<std::uint64_t> minutes);

 private:
  std::shared_ptr<IntervalWatch> watch_;
};

// Runs until the sender is gone.
asio::awaitable<void> periodic_log_upload_task(std::shared_ptr<IntervalWatch> watch,
                                               std::shared_ptr<DebugLogUploadSequence> uploads,
                                               utils::MonotonicClock& clock);

// Spawns the task on `executor` (nobody keeps its handle) and returns the sender, value absent.
PeriodicLogUploadSender start_periodic_log_upload_task(asio::any_io_executor executor,
                                                       std::shared_ptr<DebugLogUploadSequence> uploads,
                                                       utils::MonotonicClock& clock = utils::system_monotonic_clock());

}  // namespace tarnwick::logging
