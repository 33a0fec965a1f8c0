// The worker pool for blocking work: a stuck piece of work never holds up the next one.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/worker_pool.hpp"

namespace tarnwick::utils {
namespace {

using namespace std::chrono_literals;

// Waits (generously: a loaded machine, a sanitizer build) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `n` pieces of work posted at once, each blocking until released: a burst of slow calls.
class BlockedWork {
 public:
  BlockedWork(WorkerPool& pool, int n) : all_running_(n), released_(release_.get_future().share()) {
    for (int i = 0; i < n; ++i) {
      asio::post(pool.get_executor(), [all_running = &all_running_, released = released_] {
        all_running->count_down();
        released.wait();
      });
    }
  }
  // Whether every piece runs at once, although each blocks until all of them run.
  bool all_running() { return eventually([this] { return all_running_.try_wait(); }); }
  void release() { release_.set_value(); }

 private:
  std::latch all_running_;
  std::promise<void> release_;
  std::shared_future<void> released_;
};

TEST(WorkerPool, StartsAThreadWhenEveryOtherIsBusy) {
  WorkerPool pool(64);
  constexpr int blocked = 20;
  BlockedWork burst(pool, blocked);
  EXPECT_TRUE(burst.all_running());
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(blocked));
  burst.release();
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

// The threads the system runs for this process now.
std::size_t os_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WorkerPool, ThreadsBeyondTheCoreEndAfterTheKeepAlive) {
  const std::size_t before = os_thread_count();
  WorkerPool pool(WorkerPoolSettings{.max_threads = 64, .core_threads = 3, .keep_alive = 200ms});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A burst of slow calls: one thread each.
    constexpr int blocked = 30;
    BlockedWork burst(pool, blocked);
    ASSERT_TRUE(burst.all_running());
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(blocked));
    EXPECT_GE(os_thread_count(), before + blocked);
    burst.release();

    // Back to the core, in the pool's count and in the system's.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 3; })) << pool.thread_count();
    EXPECT_TRUE(eventually([&] { return os_thread_count() <= before + 3; })) << os_thread_count();
    EXPECT_TRUE(eventually([&] { return pool.idle_count() == 3; })) << pool.idle_count();
  }

  // The core still serves, and stays however long it waits.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(pool.thread_count(), 3u);
  std::promise<int> answer;
  asio::post(pool.get_executor(), [&answer] { answer.set_value(7); });
  EXPECT_EQ(answer.get_future().get(), 7);
  pool.stop();
  EXPECT_TRUE(eventually([&] { return os_thread_count() <= before; })) << os_thread_count();
}

TEST(WorkerPool, AThreadThatEndsLeavesWorkThatArrivesMeanwhileServed) {
  // No core: every thread ends after its keep-alive, and work posted as threads end still runs.
  WorkerPool pool(WorkerPoolSettings{.max_threads = 8, .core_threads = 0, .keep_alive = 1ms});
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    asio::post(pool.get_executor(), [&ran] { ++ran; });
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(eventually([&] { return ran == 200; })) << ran;
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << pool.thread_count();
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
