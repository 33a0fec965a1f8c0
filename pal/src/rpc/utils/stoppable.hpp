// Runs blocking probe work (a resolver exchange, a libiperf run) on the blocking pool while the
// handler's coroutine stays cancellable: when the call is cancelled, or an optional limit passes, the
// coroutine returns at once and the work is told to stop through its flag. The work owns what it
// holds and releases it when it returns, whenever that is.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pal::rpc::utils {

enum class StopReason { None, Cancelled, LimitPassed };

template <class R>
struct Stoppable {
  std::optional<R> result;  // set unless stopped
  StopReason stopped = StopReason::None;
};

template <class R, class F>
asio::awaitable<Stoppable<R>> run_stoppable(asio::any_io_executor pool, F fn,
                                            std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
  // Shared with the work, which may outlive this coroutine and its event loop: it holds nothing of
  // the loop's, and it reaches the loop only while the coroutine still waits.
  struct State {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<R> result;
    bool abandoned = false;
    asio::steady_timer* timer = nullptr;
    asio::any_io_executor loop;
  };
  auto state = std::make_shared<State>();
  state->loop = co_await asio::this_coro::executor;
  asio::steady_timer timer(state->loop);
  state->timer = &timer;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  timer.expires_at(deadline);
  asio::post(pool, [state, fn = std::move(fn)]() mutable {
    R r = fn(static_cast<const std::atomic<bool>&>(state->stop));
    std::lock_guard lock(state->mutex);
    if (state->abandoned) return;
    state->result = std::move(r);
    asio::post(state->loop, [state] {
      std::lock_guard lock(state->mutex);
      if (state->timer != nullptr) state->timer->cancel();
    });
  });
  auto finish = [&](StopReason reason) {
    std::lock_guard lock(state->mutex);
    state->abandoned = true;
    state->timer = nullptr;
    if (reason != StopReason::None) state->stop = true;
    return Stoppable<R>{reason == StopReason::None ? std::move(state->result) : std::nullopt, reason};
  };
  for (;;) {
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    {
      std::unique_lock lock(state->mutex);
      if (state->result) {
        lock.unlock();
        co_return finish(StopReason::None);
      }
    }
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return finish(StopReason::Cancelled);
    if (std::chrono::steady_clock::now() >= deadline) co_return finish(StopReason::LimitPassed);
  }
}

}  // namespace pal::rpc::utils
