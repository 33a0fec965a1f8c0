#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarnwick::utils {
namespace {

using namespace std::chrono_literals;

TEST(ManualMonotonicClock, SleepersWakeOnlyWhenTheirDeadlinePasses) {
  asio::io_context io;
  ManualMonotonicClock clock;
  std::vector<int> woken;
  for (int seconds : {5, 1, 3}) {
    asio::co_spawn(io, [&, seconds]() -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::seconds(seconds));
      woken.push_back(seconds);
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(2s);
  // The one due is no longer asleep, though its task has not resumed yet.
  EXPECT_EQ(clock.sleepers(), 2u);
  io.poll();
  EXPECT_EQ(woken, (std::vector<int>{1}));
  clock.advance(3s);
  io.poll();
  EXPECT_EQ(woken, (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualMonotonicClock, CancellingTheSleeperEndsTheWaitWithAnError) {
  asio::io_context io;
  ManualMonotonicClock clock;
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      co_await clock.sleep_for(10s);
    } catch (const std::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }, asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A test thread advances the clock the moment a sleeper on a pool thread registers: the wake-up
// must not be lost in the instant between registering and starting to wait.
TEST(ManualMonotonicClock, AdvanceFromAnotherThreadNeverLosesAWakeUp) {
  asio::thread_pool pool(2);
  ManualMonotonicClock clock;
  int lost = 0;
  for (int i = 0; i < 3000; ++i) {
    std::promise<void> woke;
    auto done = woke.get_future();
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      co_await clock.sleep_for(1s);
      woke.set_value();
    }, asio::detached);
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(1s);
    if (done.wait_for(2s) != std::future_status::ready) {
      ++lost;
      clock.advance(1s);  // a wait that has started by now is woken, so the loop can go on
      done.wait();
    }
  }
  EXPECT_EQ(lost, 0);
  pool.join();
}

TEST(RunBlocking, ResumesOnTheCallersExecutorWithTheResult) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::thread::id worker, resumed;
  int result = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result = co_await run_blocking(pool.get_executor(), [&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
  }, asio::detached);
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
  pool.join();
}

TEST(RandomSource, UniformStaysInItsRange) {
  SequenceRandom random({0, ~std::uint64_t{0}, std::uint64_t{1} << 63});
  EXPECT_EQ(random.uniform(10, 20), 10.0);
  EXPECT_LT(random.uniform(10, 20), 20.0);
  EXPECT_EQ(random.uniform(10, 20), 15.0);
}

}  // namespace
}  // namespace tarnwick::utils
