// Runs a blocking call (a curl easy handle, a libiperf run, a file read) on a worker pool and
// resumes the awaiting coroutine on its own executor with the result, so the event loop never
// waits on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tarnwick::utils {

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F fn) {
  using Result = std::invoke_result_t<F&>;
  // Named before it is awaited: GCC 12 may destroy a temporary of a co_await expression twice, which
  // breaks any capture that owns something (a string, a shared pointer).
  auto work = [fn = std::move(fn)]() mutable -> asio::awaitable<Result> {
    if constexpr (std::is_void_v<Result>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  };
  co_return co_await asio::co_spawn(pool, std::move(work), asio::use_awaitable);
}

}  // namespace tarnwick::utils
