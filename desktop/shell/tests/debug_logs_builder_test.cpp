// The archive builder of GetDebugLogs: one archive at a time, shared by equal requests, stopped
// when its callers have gone.
#include "desktop/shell/src/rpc/debug_logs_builder.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace tarnwick_desktop::rpc {
namespace {

using namespace std::chrono_literals;
using Request = DebugLogsBuilder::Request;
using Result = DebugLogsBuilder::Result;

// A server-like executor on a thread of its own, a blocking pool, and the builds the builder ran.
struct BuilderTest : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread io_thread{[this] { io.run(); }};
  asio::thread_pool blocking{4};

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> built;  // the log type of each build ("" for all files), in order
  int active = 0, most_active = 0;
  std::map<std::string, Result> results;
  std::map<std::string, asio::cancellation_signal> signals;

  ~BuilderTest() override {
    work.reset();
    blocking.join();
    io_thread.join();
  }

  // Notes a build while `hold` keeps it running; the result names the request and the build.
  Result note_build(const Request& request, const std::function<bool()>& hold) {
    std::unique_lock lock(mutex);
    built.push_back(request.log_type.value_or(""));
    const std::string result = built.back() + "#" + std::to_string(built.size());
    most_active = std::max(most_active, ++active);
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return !hold(); });
    --active;
    changed.notify_all();
    return result;
  }

  void call(const std::shared_ptr<DebugLogsBuilder>& builder, const std::string& caller, Request request) {
    asio::post(io, [this, builder, caller, request] {
      asio::co_spawn(io, builder->archive(request),
                     asio::bind_cancellation_slot(signals[caller].slot(), [this, caller](std::exception_ptr, Result r) {
                       std::lock_guard lock(mutex);
                       results.emplace(caller, std::move(r));
                       changed.notify_all();
                     }));
    });
  }
  void cancel(const std::string& caller) {
    asio::post(io, [this, caller] { signals[caller].emit(asio::cancellation_type::terminal); });
  }
  template <class Pred>
  bool wait_until(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, pred);
  }
};

TEST_F(BuilderTest, EqualRequestsShareOneArchiveAndOthersWaitTheirTurn) {
  bool open = false;
  auto builder = DebugLogsBuilder::create(blocking.get_executor(), [&](const Request& r, const std::function<bool()>&) {
    return note_build(r, [&] { return !open; });
  });
  call(builder, "first", {});
  ASSERT_TRUE(wait_until([&] { return built.size() == 1; }));
  call(builder, "same as the running one", {});
  call(builder, "periodic", {"periodic"});
  call(builder, "same as the queued one", {"periodic"});
  std::this_thread::sleep_for(200ms);  // time for a wrong second build to start
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_until([&] { return results.size() == 4; }));
  EXPECT_EQ(built, (std::vector<std::string>{"", "periodic"}));
  EXPECT_EQ(most_active, 1);
  EXPECT_EQ(*results.at("first"), "#1");
  EXPECT_EQ(*results.at("same as the running one"), "#1");
  EXPECT_EQ(*results.at("periodic"), "periodic#2");
  EXPECT_EQ(*results.at("same as the queued one"), "periodic#2");
}

// Cancelled callers get CANCELLED at once; an archive nobody waits for any more is stopped, and
// one still queued is never made.
TEST_F(BuilderTest, AnArchiveWithoutCallersStopsOrNeverStarts) {
  bool stop_seen = false;
  auto builder = DebugLogsBuilder::create(blocking.get_executor(), [&](const Request& r, const std::function<bool()>& stopped) {
    if (r.log_type == "quick") return note_build(r, [] { return false; });
    Result result = note_build(r, [&] { return !stopped(); });
    std::lock_guard lock(mutex);
    stop_seen = stopped();
    changed.notify_all();
    return result;
  });
  call(builder, "a", {});
  call(builder, "b", {});
  ASSERT_TRUE(wait_until([&] { return built.size() == 1; }));
  call(builder, "queued", {"periodic"});
  std::this_thread::sleep_for(100ms);
  cancel("queued");
  ASSERT_TRUE(wait_until([&] { return results.count("queued") == 1; }));
  EXPECT_EQ(results.at("queued").error().error_code(), grpc::StatusCode::CANCELLED);

  // One of two callers leaves: the archive goes on for the other.
  cancel("a");
  ASSERT_TRUE(wait_until([&] { return results.count("a") == 1; }));
  EXPECT_EQ(results.at("a").error().error_code(), grpc::StatusCode::CANCELLED);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stop_seen);
  EXPECT_EQ(active, 1);

  const auto before = std::chrono::steady_clock::now();
  cancel("b");
  ASSERT_TRUE(wait_until([&] { return results.count("b") == 1 && stop_seen && active == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(results.at("b").error().error_code(), grpc::StatusCode::CANCELLED);

  // The queue holds nothing of the callers that left: the next archive is the next one made.
  call(builder, "later", {"quick"});
  ASSERT_TRUE(wait_until([&] { return results.count("later") == 1; }));
  EXPECT_EQ(built, (std::vector<std::string>{"", "quick"}));
  EXPECT_EQ(*results.at("later"), "quick#2");
}

}  // namespace
}  // namespace tarnwick_desktop::rpc
