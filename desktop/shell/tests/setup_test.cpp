// The set-up hook's steps in their order, and the background set-up of the privileged service's
// steps: retried with a growing back-off while the program runs degraded, then recovered.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell/src/setup.hpp"
#include "desktop/shell/src/shell/headless_backend.hpp"
#include "desktop/shell/src/utils/startup/privileged_setup.hpp"
#include "desktop/shell/tests/eventually.hpp"

namespace tarnwick_desktop {
namespace {

using namespace std::chrono_literals;
using tarnwick_desktop::testing::eventually;

// Guards the list with a mutex because steps run on a pool thread while the test reads what they
// recorded.
struct SetupJournal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(SetupHook, RunsItsStepsInOrderAndStopsAtTheFirstFailure) {
  enum class Tray { None, Made, Fails };
  struct Case {
    bool client_ok;
    bool systems_ok;
    std::vector<std::string> lines;
    std::string error;
    Tray tray = Tray::None;
  } cases[] = {
      {true, true, {"client", "watcher", "privileged", "systems"}, ""},
      {false, true, {"client"}, "Windows API client could not be created"},
      {true, false, {"client", "watcher", "privileged", "systems"}, "Failed to bind the RPC server to 127.0.0.1"},
      // A windowed shell's tray comes after the privileged steps started and before the systems.
      {true, true, {"client", "watcher", "privileged", "tray", "systems"}, "", Tray::Made},
      {false, true, {"client"}, "Windows API client could not be created", Tray::Made},
      {true, true, {"client", "watcher", "privileged", "tray"}, "No default app icon", Tray::Fails},
  };
  asio::thread_pool pool(1);
  for (const auto& c : cases) {
    // A fresh journal per case keeps one run's steps from leaking into the next.
    SetupJournal journal;
    SetupSteps steps{
        [&]() -> std::expected<void, std::string> {
          journal.add("client");
          if (c.client_ok) return {};
          return std::unexpected(std::string("Windows API client could not be created"));
        },
        [&](const AppHandle&) { journal.add("watcher"); },
        [&](const AppHandle&) { journal.add("privileged"); },
        [&](const AppHandle&) -> utils::systems::StartResult {
          journal.add("systems");
          if (c.systems_ok) return {};
          return std::unexpected(std::string("Failed to bind the RPC server to 127.0.0.1"));
        },
        {},
    };
    // Only cases that name a tray behaviour install a tray step; the first three run without one
    // and show no tray line.
    if (c.tray != Tray::None) {
      steps.create_tray = [&](const AppHandle&) -> std::expected<void, std::string> {
        journal.add("tray");
        if (c.tray == Tray::Made) return {};
        return std::unexpected(std::string("No default app icon"));
      };
    }
    shell::Builder builder;
    builder.setup([&](shell::App& app) {
      // On success the hook asks the app to exit at once so run() returns; on failure run()
      // reports the error with the setup-hook prefix.
      auto done = setup(app, steps);
      if (done) app.handle().exit(0);
      return done;
    });
    // The app is built on the headless back end and runs its work on the one-thread pool.
    auto built = builder.build({}, std::make_shared<shell::HeadlessBackend>(), pool.get_executor());
    ASSERT_TRUE(built);
    auto status = std::get<shell::App>(*built).run();
    EXPECT_EQ(journal.seen(), c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), "error encountered during setup hook: " + c.error);
    }
  }
  // The pool is stopped and joined only after every case has run.
  pool.stop();
  pool.join();
}

// The privileged steps against a service that answers only from a given attempt on.
struct FlakyService {
  // Atomic because the steps run on the blocking pool while the test thread reads the counts.
  std::atomic<int> key_calls{0};
  std::atomic<int> migrate_calls{0};
  int key_ok_from = 1;      // the first attempt that succeeds
  int migrate_ok_from = 1;
  utils::startup::PrivilegedSteps steps() {
    return {
        [this]() -> std::expected<void, std::string> {
          // Pre-increment counts this attempt: with key_ok_from 4, calls 1 to 3 fail and call 4
          // succeeds; with the default of 1, every call succeeds.
          if (++key_calls >= key_ok_from) return {};
          return std::unexpected(std::string("The privileged service is not installed"));
        },
        [this]() -> std::expected<void, std::string> {
          if (++migrate_calls >= migrate_ok_from) return {};
          return std::unexpected(std::string("Timed out waiting for the privileged service"));
        },
    };
  }
};

// loop runs the set-up coroutine, blocking runs the steps themselves, and the manual clock lets
// the test move time instead of sleeping.
struct PrivilegedFixture : ::testing::Test {
  asio::thread_pool loop{1};
  asio::thread_pool blocking{1};
  tarnwick::utils::ManualMonotonicClock clock;
  SetupJournal journal;
  std::atomic<bool> ready{false};

  utils::startup::PrivilegedSetupHooks hooks() {
    return {[this] { journal.add("degraded"); }, [this] { journal.add("recovered"); },
            [this] {
              journal.add("ready");
              ready = true;
            }};
  }
  void start(FlakyService& service) {
    // Detached: nothing awaits the task, and the destructor's stop ends it if it is still pending.
    asio::co_spawn(loop, utils::startup::run_privileged_setup(service.steps(), hooks(), blocking.get_executor(), clock),
                   asio::detached);
  }
  // Lets the task reach its next pause, then moves time by `by`.
  void advance(std::chrono::milliseconds by) {
    // Waiting for exactly one sleeper ensures the task is already sleeping, so the advance cannot
    // happen before the sleep begins.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(by);
  }
  // Reaches the sleeper's deadline and waits until the next attempt has been made.
  void release(FlakyService& service) {
    const int before = service.key_calls + service.migrate_calls;
    // Callers have already advanced to one millisecond short of the wait, so this last millisecond
    // reaches the deadline exactly.
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return service.key_calls + service.migrate_calls > before; }));
  }
  // Stops and joins both pools in the destructor body, before the clock, journal and flags it uses
  // are destroyed.
  ~PrivilegedFixture() override {
    loop.stop();
    loop.join();
    blocking.stop();
    blocking.join();
  }
};

TEST_F(PrivilegedFixture, AServiceThatAnswersAtOnceOpensTheGateWithoutNotices) {
  FlakyService service;
  start(service);
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  // Success on the first attempt fires only ready, with neither degraded nor recovered.
  EXPECT_EQ(journal.seen(), (std::vector<std::string>{"ready"}));
}

TEST_F(PrivilegedFixture, RetriesWithADoublingBackOffAndRecoversOnce) {
  FlakyService service;
  service.key_ok_from = 4;      // down for three attempts
  service.migrate_ok_from = 2;  // then slow once
  start(service);
  // Waits of 1, 2 and 4 s for the key, then 8 s for the migration; a shorter step never releases.
  for (auto wait : {1000ms, 2000ms, 4000ms, 8000ms}) {
    // One millisecond short of each wait, the task must still be asleep with no new attempt;
    // release then supplies the final millisecond.
    advance(wait - 1ms);
    EXPECT_FALSE(ready);
    EXPECT_EQ(clock.sleepers(), 1u);
    release(service);
  }
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  EXPECT_EQ(service.key_calls, 4);
  // Trace: the key fails on calls 1 to 3 (waits 1, 2, 4 s), succeeds on call 4, then the migration
  // fails once (8 s) and succeeds; the doubling carries across both steps.
  EXPECT_EQ(service.migrate_calls, 2);  // the key, once loaded, is not asked for again
  // Four failed attempts still give one degraded and one recovered notice.
  EXPECT_EQ(journal.seen(), (std::vector<std::string>{"degraded", "recovered", "ready"}));
}

TEST_F(PrivilegedFixture, TheBackOffStopsGrowingAtOneMinute) {
  FlakyService service;
  service.key_ok_from = 9;
  start(service);
  // Doubling after 32 s would give 64 s, but the cap holds it at 60 s; key_ok_from 9 means eight
  // failures and so eight waits.
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(wait) - 1ms);
    EXPECT_FALSE(ready);
    release(service);
  }
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  EXPECT_EQ(service.key_calls, 9);
}

}  // namespace
}  // namespace tarnwick_desktop
