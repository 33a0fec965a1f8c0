/*
 * Builds the process's real service clients and wires them into one RuntimeEnvironment. Parts owns
 * every implementation, and env holds references to its sibling members, so Parts lives on the
 * heap behind parts_ for as long as the RuntimeProcess does. environment() hands out that env to
 * each runtime_main call. stop() ends the periodic log task and the uploader singleton.
 */
#include "runtime/src/runtimes/qev/runtime_process.hpp"

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/runtimes/adapters/rpc_head_calls.hpp"
#include "runtime/src/runtimes/adapters/service_state_adapters.hpp"
#include "runtime/src/runtimes/adapters/uploader_adapters.hpp"
#include "runtime/src/runtimes/qev/backend_adapters.hpp"
#include "runtime/src/runtimes/qev/backend_api.hpp"
#include "runtime/src/runtimes/qev/local_services.hpp"
#include "runtime/src/runtimes/qev/process_services.hpp"
#include "runtime/src/runtimes/qev/rpc_services.hpp"

namespace tarnwick::runtimes::qev {

namespace {

// Shared by the backend client and the global state. Head calls go over RPC, and the optional
// extra CA file comes from the settings.
utils::api::ApiClientEnvironment client_environment(asio::any_io_executor blocking_pool,
                                                    const RuntimeSettings& settings) {
  utils::api::ApiClientEnvironment environment;
  environment.blocking_pool = std::move(blocking_pool);
  environment.head = std::make_shared<adapters::RpcHeadCalls>();
  environment.extra_ca_file = settings.extra_ca_file;
  return environment;
}

}  // namespace

// Members initialise in declaration order. clients comes first because backend and global_state
// are built from it. env comes last because it binds references to all the others.
struct RuntimeProcess::Parts {
  // settings is passed by value and then copied into clock_check, runner, publisher and rpc.
  Parts(asio::any_io_executor executor, asio::any_io_executor blocking_pool, RuntimeSettings settings)
      : clients(client_environment(std::move(blocking_pool), settings)),
        uploads(adapters::runtime_uploader_ports()),
        backend(executor, clients),
        global_state(process_global_state(), clients),
        clock_check(settings, utils::system_wall_clock()),
        service_states(std::make_shared<adapters::HeadServiceStatesReporter>()),
        runner(settings, utils::system_monotonic_clock()),
        logs(executor, utils::system_monotonic_clock(), utils::system_wall_clock()),
        publisher(settings, utils::system_monotonic_clock()),
        rpc(settings),
        identity(utils::os::system_identity_sources()),
        env{.states = states,
            .vault = vault,
            .network = network,
            .capture = capture,
            .uploads = uploads,
            .backend = backend,
            .keys = keys,
            .global_state = global_state,
            .clock_check = clock_check,
            .service_states = service_states,
            .runner = runner,
            .logs = logs,
            .publisher = publisher,
            .rpc = rpc,
            .start_instant = start_instant,
            .identity = identity,
            .monotonic_clock = utils::system_monotonic_clock(),
            .wall_clock = utils::system_wall_clock(),
            .random = utils::system_random()} {}

  utils::api::ApiClientEnvironment clients;
  // These members, together with keys and start_instant, are default-constructed and take nothing
  // from the settings.
  RpcDesktopStates states;
  RpcDeviceVault vault;
  RpcNetworkFacts network;
  RpcPacketCapture capture;
  ProcessEntityUploads uploads;
  ApiBackend backend;
  RsaDeviceKeys keys;
  ProcessGlobalState global_state;
  NtpClockCheck clock_check;
  TrackedServiceStates service_states;
  RunnerProcedureRuns runner;
  HeadLogUploads logs;
  BackendConfigPublishing publisher;
  RpcChannel rpc;
  ProcessRuntimeStart start_instant;
  utils::os::IdentitySources identity;
  // Its monotonic clock, wall clock and random source are the system-wide ones, not members of
  // Parts.
  RuntimeEnvironment env;
};

// Parts sits on the heap, so the addresses that env refers to stay fixed for the life of this
// object.
RuntimeProcess::RuntimeProcess(asio::any_io_executor executor, asio::any_io_executor blocking_pool,
                               RuntimeSettings settings)
    : parts_(std::make_unique<Parts>(std::move(executor), std::move(blocking_pool), std::move(settings))) {}

// Defined here, where Parts is complete, because unique_ptr needs the full type to delete it.
RuntimeProcess::~RuntimeProcess() = default;

RuntimeEnvironment& RuntimeProcess::environment() { return parts_->env; }

void RuntimeProcess::stop() {
  parts_->logs.stop_periodic_task();
  // The uploader is a singleton, so it is stopped only when an instance exists.
  if (auto uploader = entity_uploader::EntityUploader::instance()) uploader->stop();
}

}  // namespace tarnwick::runtimes::qev
