// A lock that a coroutine waits for without blocking its thread, granted in request order.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace pal::ip_info {

// Keeps the lock flag and the queue of parked waiters under a std::mutex, so lock and unlock may
// be called from different threads.
class AsyncMutex {
 public:
  // Uncontended, it takes the lock at once; otherwise it parks on its own one-slot channel until
  // unlock hands the lock straight to it, so locked_ stays true through every handover.
  asio::awaitable<void> lock() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Turn> turn;
    {
      std::lock_guard guard(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      turn = std::make_shared<Turn>(executor, 1);
      waiters_.push_back(turn);
    }
    try {
      co_await turn->async_receive(asio::use_awaitable);
    } catch (...) {
      // A waiter that goes away must not take the lock with it.
      bool handed_over = true;
      {
        std::lock_guard guard(mutex_);
        if (auto it = std::find(waiters_.begin(), waiters_.end(), turn); it != waiters_.end()) {
          waiters_.erase(it);
          handed_over = false;
        }
      }
      // The waiter was already popped, so the lock had been handed to it; passing it on keeps the
      // next waiter from waiting forever.
      if (handed_over) unlock();
      throw;
    }
  }

  void unlock() {
    std::shared_ptr<Turn> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      // Taking the front keeps the grant in request order.
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->try_send(asio::error_code{}, true);
  }

 private:
  using Turn = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Turn>> waiters_;
};

}  // namespace pal::ip_info
