#include "desktop/shell/src/rpc/debug_logs_builder.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/memory_release.hpp"

namespace tarnwick_desktop::rpc {
namespace {
constexpr const char* builder_log_target = "tarnwick_desktop::rpc::head_service";
}  // namespace

// One caller: it waits on a timer of its own executor, which the builder cancels once `result` is set.
struct DebugLogsBuilder::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<Result> result;  // under the builder's mutex
};

// One archive and its callers. `abandoned` is set, under the mutex, when its last caller leaves.
struct DebugLogsBuilder::Job {
  Request request;
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::atomic<bool> abandoned{false};
};

std::shared_ptr<DebugLogsBuilder> DebugLogsBuilder::create(asio::any_io_executor blocking, Build build) {
  return std::shared_ptr<DebugLogsBuilder>(new DebugLogsBuilder(std::move(blocking), std::move(build)));
}

asio::awaitable<DebugLogsBuilder::Result> DebugLogsBuilder::archive(Request request) {
  // A cancelled call must come back here to leave its archive, not throw past it.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  std::shared_ptr<Job> job;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const auto same = [&](const std::shared_ptr<Job>& j) { return j && !j->abandoned && j->request == request; };
    if (same(running_)) {
      job = running_;
    } else if (auto queued = std::find_if(queue_.begin(), queue_.end(), same); queued != queue_.end()) {
      job = *queued;
    } else {
      job = std::make_shared<Job>();
      job->request = std::move(request);
      queue_.push_back(job);
    }
    job->waiters.push_back(waiter);
    start = !std::exchange(draining_, true);
  }
  if (start) asio::post(blocking_, [self = shared_from_this()] { self->drain(); });

  // A call cancelled before it waits (on this same strand) would never see its cancellation.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    std::error_code ec;
    // Named before it is awaited (GCC 12 may destroy a co_await temporary twice).
    auto waiting = waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
  }

  std::lock_guard lock(mutex_);
  if (waiter->result) co_return std::move(*waiter->result);
  // Cancelled before the archive was done: leave it, and stop it when nobody else waits.
  std::erase(job->waiters, waiter);
  if (job->waiters.empty()) {
    job->abandoned = true;
    std::erase(queue_, job);
  }
  co_return std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"));
}

void DebugLogsBuilder::drain() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      job = queue_.front();
      queue_.pop_front();
      running_ = job;
    }
    std::optional<Result> result;
    try {
      result = build_(job->request, [job] { return job->abandoned.load(); });
    } catch (const std::exception& e) {
      tarnwick::log::error(builder_log_target, "Making a debug-log archive failed with an exception", {{"error", e.what()}});
      result = std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Internal error"));
    }
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      running_.reset();
      waiters = std::move(job->waiters);
      job->waiters.clear();
      // Every caller but the last gets a copy; the last one takes the archive itself.
      for (std::size_t i = 0; i < waiters.size(); ++i) {
        if (i + 1 < waiters.size()) {
          waiters[i]->result = *result;
        } else {
          waiters[i]->result = std::move(*result);
        }
      }
    }
    for (const auto& waiter : waiters) {
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
    waiters.clear();
    result.reset();
    // The archive's buffers are free now; give their pages back rather than keep the peak.
    tarnwick::utils::memory::release_free_memory();
  }
}

}  // namespace tarnwick_desktop::rpc
