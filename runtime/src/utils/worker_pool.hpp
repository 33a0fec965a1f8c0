// A pool for blocking work (a system resolver call, a libiperf run, a file read) that a stuck call
// cannot starve: when every thread is busy, a new one is started for the next piece of work, up to
// a high cap; past the cap, work waits for the next thread that comes free.
//
// Its executor is an Asio executor, so `run_blocking(pool.get_executor(), fn)` (blocking.hpp) runs
// `fn` here and resumes the caller on its own executor. Threads are started on demand and kept
// until the pool stops.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::utils {

class WorkerPool : public asio::execution_context {
 public:
  static constexpr std::size_t default_max_threads = 256;

  explicit WorkerPool(std::size_t max_threads = default_max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  class executor_type {
   public:
    explicit executor_type(WorkerPool& pool) : pool_(&pool) {}

    template <class F>
    void execute(F&& f) const {
      pool_->submit(std::move_only_function<void()>(std::forward<F>(f)));
    }
    WorkerPool& query(asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    executor_type require(asio::execution::blocking_t::never_t) const { return *this; }

    bool operator==(const executor_type& other) const noexcept { return pool_ == other.pool_; }
    bool operator!=(const executor_type& other) const noexcept { return pool_ != other.pool_; }

   private:
    WorkerPool* pool_;
  };

  executor_type get_executor() { return executor_type(*this); }

  // Stops taking work, lets the threads finish what they run and joins them. Queued work that no
  // thread took is dropped. Called by the destructor.
  void stop();

  // Threads started so far, and those of them waiting for work.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void submit(std::move_only_function<void()> work);
  void run();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarnwick::utils
