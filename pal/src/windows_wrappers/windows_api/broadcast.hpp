// A broadcast channel of fixed capacity with many receivers: every receiver sees, in order, each
// value sent after it subscribed. Sends never wait: with every slot in use the oldest value is
// overwritten, and a receiver that fell behind by more than the capacity learns how many values
// it lost, then goes on with the oldest one still held. Senders run on any thread (the platform's
// notification threads); receivers wait in a coroutine, or on their thread with a bound.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pal::windows_wrappers {

struct RecvError {
  enum class Kind { Lagged, Closed, Empty };
  Kind kind = Kind::Empty;
  std::uint64_t skipped = 0;  // for Lagged

  // "channel lagged by <n>", "channel closed", "channel empty"
  std::string text() const {
    switch (kind) {
      case Kind::Lagged: return "channel lagged by " + std::to_string(skipped);
      case Kind::Closed: return "channel closed";
      case Kind::Empty: return "channel empty";
    }
    return "channel empty";
  }
};

template <class T>
class BroadcastReceiver;

namespace broadcast_detail {

using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t capacity;
  std::deque<T> ring;            // values with sequence numbers [head, next)
  std::uint64_t head = 0;
  std::uint64_t next = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Wake>> waiting;

  void wake_all() {
    changed.notify_all();
    for (auto& w : waiting) w->try_send(asio::error_code{}, 0);
  }
};

}  // namespace broadcast_detail

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<broadcast_detail::State<T>>(std::max<std::size_t>(capacity, 1))) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&&) noexcept = default;
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  // The channel closes with its sender: receivers get what is queued, then Closed.
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }

  // The number of receivers that got the value; with none the value comes back.
  std::expected<std::size_t, T> send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(std::move(value));
    state_->ring.push_back(std::move(value));
    ++state_->next;
    if (state_->ring.size() > state_->capacity) {
      state_->ring.pop_front();
      ++state_->head;
    }
    state_->wake_all();
    return state_->receivers;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), position_(other.position_), wake_(std::move(other.wake_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      position_ = other.position_;
      wake_ = std::move(other.wake_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value without waiting: Empty when there is none yet.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // Waits on this thread, at most `bound`: Empty when it passed.
  std::expected<T, RecvError> recv_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto got = take_locked();
      if (got || got.error().kind != RecvError::Kind::Empty) return got;
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return take_locked();
    }
  }

  // Waits in the calling coroutine. Cancelling the coroutine's operation (a race with a timer,
  // say) ends the wait with Empty.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      std::shared_ptr<broadcast_detail::Wake> wake;
      {
        std::lock_guard lock(state_->mutex);
        auto got = take_locked();
        if (got || got.error().kind != RecvError::Kind::Empty) co_return got;
        if (!wake_) {
          wake_ = std::make_shared<broadcast_detail::Wake>(co_await asio::this_coro::executor, 1);
          state_->waiting.push_back(wake_);
        }
        wake = wake_;
      }
      asio::error_code ec;
      (void)co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    position_ = state_->next;
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    if (wake_) std::erase(state_->waiting, wake_);
    state_.reset();
    wake_.reset();
  }

  std::expected<T, RecvError> take_locked() {
    auto& s = *state_;
    if (position_ < s.head) {
      const std::uint64_t skipped = s.head - position_;
      position_ = s.head;
      return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
    }
    if (position_ < s.next) return s.ring[static_cast<std::size_t>(position_++ - s.head)];
    if (s.closed) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
    return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
  }

  std::shared_ptr<broadcast_detail::State<T>> state_;
  std::uint64_t position_ = 0;
  std::shared_ptr<broadcast_detail::Wake> wake_;
};

}  // namespace pal::windows_wrappers
