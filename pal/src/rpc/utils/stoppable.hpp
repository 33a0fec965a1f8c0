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
  struct State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<R> result;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  state->timer.expires_at(deadline);
  asio::post(pool, [state, fn = std::move(fn)]() mutable {
    R r = fn(static_cast<const std::atomic<bool>&>(state->stop));
    asio::post(state->timer.get_executor(), [state, r = std::move(r)]() mutable {
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(r);
      }
      state->timer.cancel();
    });
  });
  for (;;) {
    co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(state->mutex);
      if (state->result) co_return Stoppable<R>{std::move(state->result), StopReason::None};
    }
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      state->stop = true;
      co_return Stoppable<R>{std::nullopt, StopReason::Cancelled};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      state->stop = true;
      co_return Stoppable<R>{std::nullopt, StopReason::LimitPassed};
    }
  }
}

}  // namespace pal::rpc::utils
