/*
 * Implements the loop's procedure runs, debug-log uploads and configuration publishing on concrete
 * adapters. Each procedure run builds a fresh ProcedureRunner from adapters bound to the current
 * channel client, while the schedule and the script store come from process-wide accessors.
 * HeadLogUploads owns one upload sequence and at most one periodic task, which it drives through
 * an IntervalWatch that is replaced on each start. BackendConfigPublishing spawns a detached
 * publisher on the channel's executor and returns a handle whose destruction closes that channel.
 */
#include "runtime/src/runtimes/qev/process_services.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/procedure/runner.hpp"
#include "runtime/src/procedure/scheduling.hpp"
#include "runtime/src/procedure/script_store.hpp"
#include "runtime/src/runtimes/adapters/config_adapters.hpp"
#include "runtime/src/runtimes/adapters/dns_txt_lookup.hpp"
#include "runtime/src/runtimes/adapters/head_debug_log_source.hpp"
#include "runtime/src/runtimes/adapters/head_error_state_reporter.hpp"
#include "runtime/src/runtimes/adapters/log_upload_adapters.hpp"
#include "runtime/src/runtimes/adapters/pal_call_target.hpp"
#include "runtime/src/runtimes/adapters/pal_platform_facts.hpp"
#include "runtime/src/runtimes/adapters/qev_interpreter_factory.hpp"
#include "runtime/src/runtimes/adapters/runner_services.hpp"
#include "runtime/src/runtimes/adapters/runtime_uptime_source.hpp"
#include "runtime/src/runtimes/adapters/script_entity_sink.hpp"
#include "runtime/src/runtimes/adapters/script_global_state.hpp"
#include "runtime/src/runtimes/adapters/script_issue_store.hpp"
#include "runtime/src/runtimes/adapters/service_state_adapters.hpp"
#include "runtime/src/utils/config/config_publisher.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

asio::awaitable<TarnwickResult<void>> RunnerProcedureRuns::run(std::uint64_t script_timeout_secs,
                                                              std::vector<TestConfigBase> tests,
                                                              models::Context context, DeviceConfig config) {
  // The client is fetched when the run is called, so the channel has to be connected before any
  // run starts.
  const utils::rpc::Client client = utils::rpc::channel_client();
  adapters::PalPlatformFacts platform(client);
  adapters::ApiScriptFetcher fetcher;
  // Host services are built fresh for each run: new global-state, entity and issue adapters, plus
  // DNS TXT lookups and a Pal target on this run's client. call_pal is left null.
  adapters::QevInterpreterFactory interpreters(
      settings_, procedure::javascript::HostServices{.global_state = std::make_shared<adapters::ScriptGlobalState>(),
                                                     .entities = std::make_shared<adapters::ScriptEntitySink>(),
                                                     .issues = std::make_shared<adapters::ScriptIssueStore>(),
                                                     .dns_txt_lookup = adapters::dns_txt_lookup_on(client),
                                                     .call_pal = nullptr,
                                                     .pal_target = adapters::pal_target_on(client)});
  adapters::TrackerServiceStateSink service_states;
  adapters::TrackerIssueSweep issues;
  adapters::GlobalStateIdentity identity;
  adapters::RuntimeUptimeSource uptime(clock_);
  procedure::ProcedureRunner runner({platform, fetcher, interpreters, service_states, issues, identity, uptime,
                                     procedure::process_schedule(), procedure::process_script_store(), clock_,
                                     settings_.dev_procedure_scripts_folder});
  // The runner and the adapters live in this coroutine frame, so they stay valid for as long as
  // the awaited run is in progress.
  auto run = runner.run(script_timeout_secs, tests, context, config);
  co_return co_await std::move(run);
}

HeadLogUploads::HeadLogUploads(asio::any_io_executor executor, utils::MonotonicClock& clock,
                               const utils::WallClock& wall)
    : executor_(std::move(executor)), clock_(clock) {
  sequence_ = std::make_shared<adapters::HeadLogUploadSequence>(std::make_shared<adapters::HeadDebugLogSource>(),
                                                                adapters::process_log_upload_deps(wall));
}

HeadLogUploads::~HeadLogUploads() { stop_periodic_task(); }

void HeadLogUploads::start_periodic_task() {
  // Stopping first keeps at most one periodic task alive: the old watch's sender is closed before
  // a new watch replaces it.
  stop_periodic_task();
  watch_ = std::make_shared<logging::IntervalWatch>(executor_);
  // The spawned task shares ownership of the watch and the sequence, so it does not depend on this
  // object's lifetime; it ends when its sender is closed.
  asio::co_spawn(executor_, logging::periodic_log_upload_task(watch_, sequence_, clock_), asio::detached);
}

bool HeadLogUploads::send_periodic_interval(std::optional<std::uint32_t> minutes) {
  // Before start_periodic_task, or after a stop, there is no watch, so the interval is reported as
  // not sent.
  if (!watch_) return false;
  // An empty optional is forwarded unchanged, and a value widens from 32 to 64 bits; the watch's
  // send result is returned as is.
  return watch_->send(minutes ? std::optional<std::uint64_t>(*minutes) : std::nullopt);
}

void HeadLogUploads::stop_periodic_task() {
  // The sender is closed explicitly because the spawned task still holds its own reference to the
  // watch, so resetting this pointer alone would not end it.
  if (watch_) watch_->close_sender();
  watch_.reset();
}

asio::awaitable<TarnwickResult<void>> HeadLogUploads::upload_startup_logs() {
  auto upload = sequence_->upload_logs_from_head(models::DebugLogUploadType::Startup);
  co_return co_await std::move(upload);
}

asio::awaitable<TarnwickResult<void>> HeadLogUploads::upload_first_cycle_logs() {
  auto upload = sequence_->upload_logs_from_head(models::DebugLogUploadType::FirstTestCycleCompleted);
  co_return co_await std::move(upload);
}

BackendConfigPublishing::BackendConfigPublishing(const RuntimeSettings& settings, utils::MonotonicClock& clock)
    : dev_folder_(settings.dev_procedure_scripts_folder), clock_(clock) {}

namespace {

// Closing the channel ends the publisher: at once when it waits to send, else at its next send.
class PublisherHandle final : public RunningTask {
 public:
  explicit PublisherHandle(std::shared_ptr<ConfigChannel> channel) : channel_(std::move(channel)) {}
  // The destructor is the only stop signal for the publisher: dropping the returned handle closes
  // the channel.
  ~PublisherHandle() override { channel_->close(); }

 private:
  std::shared_ptr<ConfigChannel> channel_;
};

}  // namespace

std::unique_ptr<RunningTask> BackendConfigPublishing::start(std::shared_ptr<ConfigChannel> channel,
                                                            std::chrono::seconds interval) {
  utils::config::ConfigPublisherDeps deps{.fetcher = std::make_shared<adapters::ApiConfigFetcher>(dev_folder_),
                                          .restrictions = std::make_shared<adapters::GlobalStateRestrictionStore>(),
                                          .errors = std::make_shared<adapters::HeadErrorStateReporter>(),
                                          .clock = &clock_,
                                          .period = interval};
  // The start time is read from the clock at spawn. The publisher runs detached on the channel's
  // executor, so only the channel closing ends it.
  asio::co_spawn(channel->get_executor(), utils::config::config_publisher(std::move(deps), clock_.now(), channel),
                 asio::detached);
  // The handle keeps its own reference to the channel, so the channel is still alive when its
  // destructor closes it.
  return std::make_unique<PublisherHandle>(std::move(channel));
}

}  // namespace tarnwick::runtimes::qev
