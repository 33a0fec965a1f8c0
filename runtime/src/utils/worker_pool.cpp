#include "runtime/src/utils/worker_pool.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "runtime/src/utils/memory_release.hpp"

namespace tarnwick::utils {

WorkerPool::WorkerPool(std::size_t max_threads) : WorkerPool(WorkerPoolSettings{.max_threads = max_threads}) {}

WorkerPool::WorkerPool(WorkerPoolSettings settings) : settings_([&] {
  settings.max_threads = std::max<std::size_t>(settings.max_threads, 1);
  return settings;
}()) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  Threads threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // stop() from inside a piece of work: that thread ends on its own
    } else {
      thread.join();
    }
  }
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::submit(std::move_only_function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(work));
  // Each queued piece needs a free thread; start one when none is idle for it.
  if (idle_ < queue_.size() && threads_.size() < settings_.max_threads) {
    threads_.emplace_back();
    const auto self = std::prev(threads_.end());
    try {
      // The new thread waits for this lock, so it finds its handle in place.
      *self = std::thread([this, self] { run(self); });
    } catch (const std::system_error&) {
      // No thread to be had: the work waits for one that comes free.
      threads_.erase(self);
    }
  }
  lock.unlock();
  ready_.notify_one();
}

void WorkerPool::run(Threads::iterator self) {
  const auto has_work = [this] { return stopping_ || !queue_.empty(); };
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool woken = true;
    if (threads_.size() > settings_.core_threads) {
      woken = ready_.wait_for(lock, settings_.keep_alive, has_work);
    } else {
      ready_.wait(lock, has_work);
    }
    --idle_;
    if (stopping_) return;
    if (!woken) {
      // Another thread beyond the core may have ended meanwhile; this one ends only while the pool
      // is still larger than its core.
      if (threads_.size() <= settings_.core_threads) continue;
      // Past this point the thread touches nothing of the pool, which may be destroyed at once.
      self->detach();
      threads_.erase(self);
      const bool back_to_core = threads_.size() <= settings_.core_threads;
      lock.unlock();
      if (back_to_core) memory::release_free_memory();
      return;
    }
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    // The work's own state goes before the lock is taken again.
    work = nullptr;
    lock.lock();
  }
}

}  // namespace tarnwick::utils
