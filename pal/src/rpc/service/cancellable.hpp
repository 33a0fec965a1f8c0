// Runs blocking probe work on the service's pool with a stop flag: when the call is cancelled
// (deadline or client gone) the flag is raised, the work winds down on its own and its result is
// dropped, while the handler returns at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>

namespace pal::rpc::service {

// `fn(const std::atomic<bool>& stop)`; nothing when the call was cancelled first.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&, const std::atomic<bool>&>>> run_cancellable(
    asio::any_io_executor pool, F fn) {
  using Result = std::invoke_result_t<F&, const std::atomic<bool>&>;
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<Result>)>;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::post(pool, [channel, stop, fn = std::move(fn)]() mutable {
    std::optional<Result> result(fn(*stop));
    channel->try_send(asio::error_code{}, std::move(result));
  });
  auto [ec, result] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) {
    stop->store(true);
    co_return std::nullopt;
  }
  co_return std::move(result);
}

}  // namespace pal::rpc::service
