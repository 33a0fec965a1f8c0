// The worker pool for blocking work: a stuck piece of work never holds up the next one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/worker_pool.hpp"

namespace tarnwick::utils {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, StartsAThreadWhenEveryOtherIsBusy) {
  WorkerPool pool(64);
  constexpr int blocked = 20;
  std::latch all_running(blocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < blocked; ++i) {
    asio::post(pool.get_executor(), [&all_running, released] {
      all_running.count_down();
      released.wait();
    });
  }
  // Every piece runs at once although each blocks until all of them run.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 3000 && !all_running.try_wait(); ++i) std::this_thread::sleep_for(10ms);
    return all_running.try_wait();
  }());
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(blocked));
  release.set_value();
  pool.stop();
}

TEST(WorkerPool, ReusesIdleThreadsAndKeepsToItsCap) {
  WorkerPool pool(2);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    asio::post(pool.get_executor(), [&done] { done.set_value(); });
    done.get_future().wait();
    // The work has signalled; its thread goes back to waiting right after.
    for (int j = 0; j < 3000 && pool.idle_count() < pool.thread_count(); ++j) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(pool.thread_count(), 1u);

  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 6; ++i) {
    asio::post(pool.get_executor(), [&ran, released] {
      released.wait();
      ++ran;
    });
  }
  EXPECT_LE(pool.thread_count(), 2u);
  release.set_value();
  for (int i = 0; i < 3000 && ran < 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, 6);
  pool.stop();
}

TEST(WorkerPool, RunBlockingResumesOnTheCallersExecutor) {
  WorkerPool pool;
  asio::io_context io;
  std::thread::id io_thread;
  std::thread::id work_thread;
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        int value = co_await run_blocking(pool.get_executor(), [&] {
          work_thread = std::this_thread::get_id();
          return 42;
        });
        io_thread = std::this_thread::get_id();
        co_return value;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(future.get(), 42);
  EXPECT_EQ(io_thread, std::this_thread::get_id());
  EXPECT_NE(work_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tarnwick::utils
