/*
 * Wires the launcher to the program's real parts and starts it. start_runtime_launcher builds the
 * settings from the build's version and commit and the runtime settings' two token keys. It makes
 * one shared runtime process and one token intake, fills each LauncherServices slot with a lambda
 * that binds what that slot needs, and registers the tray's log upload with the app. It then
 * spawns launch on the main executor, tied to the owner's stop slot.
 */
#include "desktop/shell/src/tarnwick/runtime_system.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "desktop/shell/src/rpc/local_rpc_server.hpp"
#include "desktop/shell/src/tarnwick/migration_gate.hpp"
#include "desktop/shell/src/tarnwick/runtime_launcher.hpp"
#include "desktop/shell/src/utils/config/provisioning_token_intake.hpp"
#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "desktop/shell/src/utils/system_tray/tray_actions.hpp"
#include "desktop/shell/src/zeruz_info.hpp"
#include "runtime/src/runtimes/qev/runtime.hpp"
#include "runtime/src/runtimes/adapters/log_upload_adapters.hpp"
#include "runtime/src/runtimes/qev/runtime_process.hpp"

namespace tarnwick_desktop::launcher {
namespace {

// The program's pause service: a steady timer on the awaiting coroutine's executor, so the wait
// happens on the launcher's own executor, and a cancelled wait ends with an exception from
// async_wait.
asio::awaitable<void> pause_on_timer(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

// The launcher and the one runtime process it drives; the process stops its background tasks
// when the launcher ends.
asio::awaitable<void> launch(LauncherSettings settings, LauncherServices services, asio::any_io_executor blocking,
                             std::shared_ptr<tarnwick::runtimes::qev::RuntimeProcess> process) {
  // runtime_launcher leaves through this handler when the awaiting operation is cancelled, since
  // the cancelled wait throws.
  try {
    co_await runtime_launcher(std::move(settings), std::move(services), std::move(blocking));
  } catch (...) {
    // The process's background tasks are stopped before the exception goes on, so co_spawn's
    // completion handler still receives it.
    process->stop();
    throw;
  }
}

}  // namespace

void start_runtime_launcher(RuntimeSystemParts parts) {
  LauncherSettings settings{.app_version = std::string(kZeruzVersion),
                            .commit_hash = std::string(build_commit_hash()),
                            .production_key = parts.runtime_settings.production_token_key,
                            .staging_key = parts.runtime_settings.staging_token_key};

  // The runtime_main lambda and launch share this one process; the shared_ptr keeps it alive while
  // either still holds it.
  auto process = std::make_shared<tarnwick::runtimes::qev::RuntimeProcess>(parts.executor, parts.blocking,
                                                                            parts.runtime_settings);
  // Making the intake registers its "updated-token" listener with the app at once, before the
  // launcher ever asks for a token.
  auto intake = std::make_shared<provisioning_token::TokenIntake>(parts.app);

  LauncherServices services;
  // The stored lookup needs the app handle, so the lambda binds both and offers the argument-free
  // form LauncherServices expects.
  services.get_provisioned_device = [lookup = std::move(parts.get_provisioned_device), app = parts.app] {
    return lookup(app);
  };
  services.read_mdm_provisioning_token = [client = parts.vornhelm] { return client.read_mdm_provisioning_token(); };
  services.request_token_from_front_end = [intake] { return intake->request_token_from_front_end(); };
  // Every run calls environment() on the shared process again, so each run receives the process's
  // current environment.
  services.runtime_main = [process](tarnwick::runtimes::RuntimeParams params) {
    return tarnwick::runtimes::qev::runtime_main(std::move(params), process->environment());
  };
  services.send_configured_unit = [] { front_end_messenger::send_configured_unit(); };
  services.send_runtime_error = [](std::int32_t code) { front_end_messenger::send_runtime_error(code); };
  // Read anew on each call, so the launcher sees nothing until the local RPC server has recorded
  // its port and token.
  services.rpc_endpoint = [] { return rpc::RPC_PORT.endpoint(); };
  services.pause = pause_on_timer;
  // Only a pointer to the object migration_gate() returns is kept, so that object must outlive the
  // launcher task.
  services.gate = &migration_gate();

  // The tray's "Upload Logs" uploads through this runtime's backend client (until the runtime has
  // its global state, the upload fails with GlobalStateNotInitialized).
  parts.app.manage(std::make_shared<utils::system_tray::TrayLogUpload>(utils::system_tray::TrayLogUpload{
      [deps = tarnwick::runtimes::adapters::process_log_upload_deps()](std::string archive) {
        // The dependencies are captured once, when the action is registered, and every upload from
        // the tray is marked Manual.
        return tarnwick::utils::logging::upload_debug_logs(std::move(archive), tarnwick::models::DebugLogUploadType::Manual,
                                                           deps);
      }}));

  // launch is an asio::awaitable coroutine, so calling it only creates the task; none of its code
  // runs until co_spawn starts it.
  auto task = launch(std::move(settings), std::move(services), parts.blocking, std::move(process));
  // The task has no result to collect: it ends only when the owner stops it.
  asio::co_spawn(parts.executor, std::move(task), asio::bind_cancellation_slot(parts.stop, [](std::exception_ptr) {}));
}

}  // namespace tarnwick_desktop::launcher
