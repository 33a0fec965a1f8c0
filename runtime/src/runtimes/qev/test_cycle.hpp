// The test runner loop: each pass waits for a configuration message or the test interval, then runs
// one test cycle against the current network.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/src/runtimes/qev/packet_capture.hpp"
#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::runtimes::qev {

// One message of the configuration publisher: a configuration, or none when the backend has none.
using ConfigMessage = std::optional<DeviceConfig>;
using ConfigChannel = asio::experimental::concurrent_channel<void(asio::error_code, ConfigMessage)>;

// A started background task; destroying the handle stops the task.
class RunningTask {
 public:
  virtual ~RunningTask() = default;
};

// The configuration publisher: fetches the configuration every `interval` (first tick at once) and
// sends each result into `channel`.
class ConfigPublishing {
 public:
  virtual ~ConfigPublishing() = default;
  virtual std::unique_ptr<RunningTask> start(std::shared_ptr<ConfigChannel> channel, std::chrono::seconds interval) = 0;
};

// The latest configuration, the receiving end of the configuration channel and the test interval of
// one pass of the main loop.
class ConfigListener {
 public:
  ConfigListener(std::shared_ptr<ConfigChannel> channel, std::chrono::seconds period, utils::MonotonicClock& clock,
                 utils::RandomSource& random);

  // The first message, without polling the interval; makes its configuration the latest one.
  asio::awaitable<void> wait_for_config(DesktopStates& states);
  // Takes in at most one message or one tick; gives a copy of the latest configuration.
  asio::awaitable<std::optional<DeviceConfig>> next_config(DesktopStates& states);

  const std::optional<DeviceConfig>& latest() const { return latest_; }

 private:
  asio::awaitable<void> take(ConfigMessage message, DesktopStates& states, const char* no_config_text);
  void take_tick();

  std::shared_ptr<ConfigChannel> channel_;
  std::chrono::steady_clock::duration period_;
  utils::MonotonicClock& clock_;
  utils::RandomSource& random_;
  utils::MonotonicClock::time_point start_;
  utils::MonotonicClock::time_point next_tick_;
  bool closed_ = false;
  std::optional<DeviceConfig> latest_;
};

// What a cycle uses of the services around the loop.
struct CycleServices {
  DesktopStates& states;
  DeviceVault& vault;
  NetworkFacts& network;
  PacketCaptureControl& capture;
  EntityUploads& uploads;
  BackendApi& backend;
  ClockCheck& clock;
  ServiceStates& service_states;
  ProcedureRuns& runner;
  LogUploads& logs;
  const utils::WallClock& wall_clock;
  std::shared_ptr<OnDemandRetrievals> retrievals;
};

// State of the test runner loop that survives its cycles; reset at every pass of the main loop.
struct TestLoopState {
  std::optional<std::string> previous_network_key;
  std::uint32_t completed_cycles = 0;
};

enum class CycleEnd { Skipped, Completed, GlobalTradeRestriction };

// One cycle with the given configuration (none: nothing to test).
asio::awaitable<CycleEnd> run_test_cycle(std::optional<DeviceConfig> config, CycleServices& services,
                                         TestLoopState& state, std::uint64_t script_timeout_secs);

// Runs cycles until one reports a global trade restriction.
asio::awaitable<void> run_test_runner_loop(ConfigListener& listener, CycleServices& services, TestLoopState& state,
                                           std::uint64_t script_timeout_secs);

}  // namespace tarnwick::runtimes::qev
