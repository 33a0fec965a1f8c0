// A pool for blocking work (a system resolver call, a libiperf run, a file read) that a stuck call
// cannot starve: when every thread is busy, a new one is started for the next piece of work, up to
// a high cap; past the cap, work waits for the next thread that comes free.
//
// Its executor is an Asio executor, so `run_blocking(pool.get_executor(), fn)` (blocking.hpp) runs
// `fn` here and resumes the caller on its own executor. Threads are started on demand. A small core
// of them stays; a thread beyond it that waited the keep-alive without work ends, so a burst of slow
// calls does not leave its threads (and their stacks and allocator arenas) behind for good. When a
// burst's threads have ended, the memory the allocator holds free is handed back to the system.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tarnwick::utils {

struct WorkerPoolSettings {
  static constexpr std::size_t default_max_threads = 256;
  static constexpr std::size_t default_core_threads = 4;
  static constexpr std::chrono::milliseconds default_keep_alive{std::chrono::seconds(10)};

  std::size_t max_threads = default_max_threads;
  // Threads that stay however long they wait.
  std::size_t core_threads = default_core_threads;
  // How long a thread beyond the core waits for work before it ends.
  std::chrono::milliseconds keep_alive = default_keep_alive;
};

class WorkerPool : public asio::execution_context {
 public:
  static constexpr std::size_t default_max_threads = WorkerPoolSettings::default_max_threads;

  explicit WorkerPool(std::size_t max_threads = default_max_threads);
  explicit WorkerPool(WorkerPoolSettings settings);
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

  // Threads running now (started and not ended), and those of them waiting for work.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  using Threads = std::list<std::thread>;

  void submit(std::move_only_function<void()> work);
  void run(Threads::iterator self);

  const WorkerPoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  Threads threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarnwick::utils
