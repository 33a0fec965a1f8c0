// The loop's procedure runs, debug-log uploads and configuration publisher, on the runtime's own
// runner, log upload and publisher, talking to Pal and Head over the process's stored channel.
#pragma once

#include <memory>
#include <optional>

#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/runtimes/qev/test_cycle.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/logging/periodic_log_upload.hpp"

namespace tarnwick::runtimes::qev {

// Each run builds the runner on the stored channel (connected by then); the schedule and the script
// store are the process's own, so they carry over from one run to the next.
class RunnerProcedureRuns final : public ProcedureRuns {
 public:
  RunnerProcedureRuns(RuntimeSettings settings, utils::MonotonicClock& clock)
      : settings_(std::move(settings)), clock_(clock) {}
  asio::awaitable<TarnwickResult<void>> run(std::uint64_t script_timeout_secs, std::vector<TestConfigBase> tests,
                                            models::Context context, DeviceConfig config) override;

 private:
  RuntimeSettings settings_;
  utils::MonotonicClock& clock_;
};

// Archives fetched from Head, uploaded to the presigned store and announced to the uploader.
class HeadLogUploads final : public LogUploads {
 public:
  HeadLogUploads(asio::any_io_executor executor, utils::MonotonicClock& clock, const utils::WallClock& wall);
  ~HeadLogUploads() override;
  void start_periodic_task() override;
  bool send_periodic_interval(std::optional<std::uint32_t> minutes) override;
  asio::awaitable<TarnwickResult<void>> upload_startup_logs() override;
  asio::awaitable<TarnwickResult<void>> upload_first_cycle_logs() override;
  // Ends the periodic task (as dropping the loop's sender does).
  void stop_periodic_task();

 private:
  asio::any_io_executor executor_;
  utils::MonotonicClock& clock_;
  std::shared_ptr<logging::DebugLogUploadSequence> sequence_;
  std::shared_ptr<logging::IntervalWatch> watch_;
};

// The configuration publisher: fetches through the backend client, restrictions into the global
// state, Head's error states; it stops when its handle goes.
class BackendConfigPublishing final : public ConfigPublishing {
 public:
  BackendConfigPublishing(const RuntimeSettings& settings, utils::MonotonicClock& clock);
  std::unique_ptr<RunningTask> start(std::shared_ptr<ConfigChannel> channel, std::chrono::seconds interval) override;

 private:
  std::optional<std::string> dev_folder_;
  utils::MonotonicClock& clock_;
};

}  // namespace tarnwick::runtimes::qev
