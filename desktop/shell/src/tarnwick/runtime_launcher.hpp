// The runtime launcher: the desktop's long-lived task that keeps the test runtime running. Each
// cycle finds how the runtime identifies itself to the backend (the device stored in the vault, else
// the management token from the privileged service, else a token the user enters in the window),
// runs the runtime's main loop to its end, logs how it ended and starts again.
//
// Everything the launcher talks to comes in through LauncherServices, so that tests drive it with
// fakes and the program with the real vault, privileged service, front end and runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/src/rpc/local_rpc_server.hpp"
#include "desktop/shell/src/tarnwick/migration_gate.hpp"
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/vornhelm/src/models/vornhelm_error.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/runtimes/runtime_params.hpp"

namespace tarnwick_desktop::launcher {

inline constexpr std::uint64_t kScriptTimeoutSecs = 300;
inline constexpr std::uint64_t kConfigWaitSecs = 120;
// After every run, and after every cycle that found no token: a front end that answers at once
// with nothing must not make the launcher spin.
inline constexpr std::chrono::milliseconds kCyclePause{1000};
// Between two checks of the local RPC server's port.
inline constexpr std::chrono::milliseconds kPortCheckPause{1000};

struct LauncherSettings {
  std::string app_version;
  std::string commit_hash;
  // The two Fernet keys a token is tried with, production first. Secrets: never logged.
  std::string production_key;
  std::string staging_key;
};

struct LauncherServices {
  // The stored provisioned device, or the debug text of why none could be read. Blocking: it is
  // run on the blocking pool.
  std::function<std::expected<ProvisionedDevice, std::string>()> get_provisioned_device;
  // The management provisioning token through the privileged service. Blocking.
  std::function<vornhelm::models::VornhelmResult<std::optional<std::string>>()> read_mdm_provisioning_token;
  // Asks the front end for a token and waits for the user; nothing when none could be obtained.
  std::function<asio::awaitable<std::optional<std::string>>()> request_token_from_front_end;
  // The runtime's main loop, run to its end.
  std::function<asio::awaitable<tarnwick::TarnwickResult<void>>(tarnwick::runtimes::RuntimeParams)> runtime_main;
  // The front-end notices.
  std::function<void()> send_configured_unit;
  std::function<void(std::int32_t)> send_runtime_error;
  // The local RPC server's port and bearer token once the server has recorded them.
  std::function<std::optional<rpc::RpcEndpoint>()> rpc_endpoint;
  // Waits that long on the launcher's executor; tests record it and return.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> pause;
  // Opened once the legacy state has been migrated; waited for before the first device look-up.
  MigrationGate* gate = nullptr;
};

// The task: runs cycles until the awaiting operation is cancelled. `blocking` runs the blocking
// look-ups so that they never hold up the executor's threads.
asio::awaitable<void> runtime_launcher(LauncherSettings settings, LauncherServices services,
                                       asio::any_io_executor blocking);

// One cycle, for tests that step through the table; runtime_launcher repeats it.
asio::awaitable<void> run_launcher_cycle(const LauncherSettings& settings, const LauncherServices& services,
                                         asio::any_io_executor blocking);

}  // namespace tarnwick_desktop::launcher
