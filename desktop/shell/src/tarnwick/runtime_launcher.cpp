/*
 * Runs the runtime in an endless loop of cycles. Each cycle waits for the local RPC server's port
 * and token, then for the migration gate if one is given. It then configures the runtime from the
 * stored device, or else from a token read through MDM or asked of the front end. Blocking
 * look-ups go to the separate `blocking` executor. Each run's outcome is logged by kind, and a
 * pause follows before the next cycle.
 */
#include "desktop/shell/src/tarnwick/runtime_launcher.hpp"

#include <utility>

#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::launcher {
namespace {

constexpr std::string_view launcher_log_target = "tarnwick_desktop::tarnwick";

using tarnwick::TarnwickError;
using tarnwick::runtimes::ProvisioningInput;
using tarnwick::runtimes::ProvisioningToken;
using tarnwick::runtimes::RuntimeParams;

// Aggregate-initialises the runtime's device from uid, customer uid, customer name and gateway
// URL, in that member order.
tarnwick::runtimes::ProvisionedDevice runtime_device(const ProvisionedDevice& d) {
  return {d.uid, d.customer_uid, d.customer_name, d.sensor_gateway_url};
}

// Decryption, token-decoding and provisioning failures are logged as warnings with the debug form;
// every other kind is logged as an error.
bool is_provisioning_error(const TarnwickError& e) {
  switch (e.kind()) {
    case TarnwickError::Kind::FernetDecryptionError:
    case TarnwickError::Kind::ProvisioningTokenDecodingError:
    case TarnwickError::Kind::ProvisioningError:
      return true;
    default:
      return false;
  }
}

void log_outcome(const tarnwick::TarnwickResult<void>& outcome) {
  if (outcome) {
    // A `runtime_main` that returns success still ends the cycle, so it is logged as an error.
    tarnwick::log::error(launcher_log_target, "Runtime exited early with `Ok` result");
  } else if (is_provisioning_error(outcome.error())) {
    tarnwick::log::warn(launcher_log_target, "Runtime exited with a provisioning error.",
                        {{"err", outcome.error().debug()}});
  } else {
    tarnwick::log::error(launcher_log_target, "Error instantiating runtime", {{"error", outcome.error().message()}});
  }
}

// The port and the token, once the local RPC server has recorded them. The server starts before the
// launcher, so a wait here is a fault of the start-up order: it is reported on every check.
asio::awaitable<rpc::RpcEndpoint> wait_for_endpoint(const LauncherServices& services) {
  for (;;) {
    if (auto endpoint = services.rpc_endpoint()) co_return std::move(*endpoint);
    tarnwick::log::error(launcher_log_target,
                         "RPC server port is not yet set, this is likely an error in application logic because the "
                         "RpcSystem should be started before the RuntimeSystem.");
    // Sends error code 0 on every failed check, not only the first.
    services.send_runtime_error(0);
    co_await services.pause(kPortCheckPause);
  }
}

// The management token, else the user's; nothing when neither came.
asio::awaitable<std::optional<std::string>> find_token(const LauncherServices& services, asio::any_io_executor blocking) {
  tarnwick::log::info(launcher_log_target, "Checking for provisioning token via MDM");
  // A copy, since `services` is const and the callable is moved into `run_blocking`.
  auto read = services.read_mdm_provisioning_token;
  auto mdm = co_await tarnwick::utils::run_blocking(blocking, std::move(read));
  // The outer check is that the MDM read worked, the inner one that it held a token. A read
  // failure and an empty answer both fall through to asking the user.
  if (mdm && *mdm) co_return std::move(**mdm);
  if (mdm) {
    tarnwick::log::warn(launcher_log_target,
                        "No provisioning token found through MDM, waiting for provisioning token from user...");
  } else {
    tarnwick::log::warn(launcher_log_target,
                        "Failed to retrieve the provisioning token from MDM via the vornhelm, waiting for "
                        "provisioning token from user...",
                        {{"err", mdm.error().display()}});
  }
  // An empty answer is passed on; the caller then pauses and ends the cycle.
  auto from_user = co_await services.request_token_from_front_end();
  if (!from_user) tarnwick::log::error(launcher_log_target, "Failed to get provisioning token from user");
  co_return from_user;
}

}  // namespace

asio::awaitable<void> run_launcher_cycle(const LauncherSettings& settings, const LauncherServices& services,
                                         asio::any_io_executor blocking) {
  auto endpoint = co_await wait_for_endpoint(services);
  // Without a gate, the device look-up runs at once. With one, it waits until the migration into
  // the vault has opened the gate.
  if (services.gate) co_await services.gate->wait();

  RuntimeParams params;
  params.app_version = settings.app_version;
  params.commit_hash = settings.commit_hash;
  params.script_timeout_secs = kScriptTimeoutSecs;
  params.config_wait_secs = kConfigWaitSecs;
  params.rpc_port = endpoint.port;
  params.rpc_token = std::move(endpoint.token);

  auto lookup = services.get_provisioned_device;
  auto device = co_await tarnwick::utils::run_blocking(blocking, std::move(lookup));
  // A found device skips the token search entirely. The look-up's error is only logged, whatever
  // its cause.
  if (device) {
    tarnwick::log::info(launcher_log_target, "Found provisioned device, will try to use it to configure the runtime");
    services.send_configured_unit();
    params.provisioning = runtime_device(*device);
  } else {
    tarnwick::log::warn(launcher_log_target, "No provisioned device found, will check for provisioning token locally",
                        {{"error", device.error()}});
    auto token = co_await find_token(services, blocking);
    if (!token) {
      // A front end that gives up at once would otherwise be asked again in a tight loop.
      co_await services.pause(kCyclePause);
      co_return;
    }
    tarnwick::log::info(launcher_log_target, "Received provisioning token, will try to use it to configure the runtime");
    // The token travels with both the staging and the production key. The runtime is left to pick
    // the one that applies.
    params.provisioning = ProvisioningToken{std::move(*token), settings.staging_key, settings.production_key};
  }

  auto outcome = co_await services.runtime_main(std::move(params));
  log_outcome(outcome);
  // Every finished run waits `kCyclePause`, so a runtime that fails at once does not restart in a
  // tight loop.
  co_await services.pause(kCyclePause);
}

asio::awaitable<void> runtime_launcher(LauncherSettings settings, LauncherServices services,
                                       asio::any_io_executor blocking) {
  // Never returns on its own. An exception from a cycle, such as a cancelled gate wait's
  // `operation_aborted`, ends the loop.
  for (;;) co_await run_launcher_cycle(settings, services, blocking);
}

}  // namespace tarnwick_desktop::launcher
