/*
 * Runs the runtime's main loop. runtime_main repeats run_pass until a pass returns an error. Each
 * pass reconnects the RPC channel, checks the network interface, clock, gateway URL and gateway
 * reachability, and then configures the device. On a pass that has just registered the device, it
 * also posts system info and the SSID. It then starts the uploader once per process, waits for a
 * config through the publisher and listener, reports the app version, checks for a trade
 * restriction, uploads the startup logs and hands control to the test runner loop. A pass ends as
 * Restart or MacBackoff, and that choice decides how long the next pass waits.
 */
#include "runtime/src/runtimes/qev/runtime.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/runtimes/qev/startup_requests.hpp"
#include "runtime/src/utils/backoff_entry.hpp"
#include "runtime/src/utils/config/config_publisher.hpp"
#include "runtime/src/utils/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace {


// Runs right after connecting and again once configuration succeeds, so provisioning errors shown
// by an earlier pass are cleared.
asio::awaitable<void> clear_provisioning_errors(DesktopStates& states) {
  co_await states.clear_error(ErrorState::InvalidProvisioningToken);
  co_await states.clear_error(ErrorState::UnableToProvisionDevice);
  co_await states.clear_error(ErrorState::MacAddressUnretrievable);
}

// Restart is the normal end of a pass. MacBackoff marks a configure failure caused by an
// unparsable MAC address and makes the next wait longer.
enum class PassEnd { Restart, MacBackoff };

// One pass of the runtime loop: an error ends runtime_main, a PassEnd starts the next pass.
asio::awaitable<std::expected<PassEnd, TarnwickError>> run_pass(RuntimeParams& params, RuntimeEnvironment& env) {
  // This one executor is handed to the service-state tracker, the uploader, the config channel and
  // the publisher.
  auto executor = co_await asio::this_coro::executor;
  // Created fresh on each pass, so test-loop state never carries over a restart.
  TestLoopState loop_state;
  env.service_states.set_runtime_handle(executor);

  // A failed connection ends runtime_main instead of retrying the pass. The launcher decides
  // whether to run it again.
  if (auto connected = co_await env.rpc.connect(params.rpc_port, params.rpc_token); !connected) {
    co_return std::unexpected(connected.error());
  }
  co_await clear_provisioning_errors(env.states);

  // There are three outcomes. An error drops the network-specific states and restarts without
  // showing a desktop error. No interface shows NotConnectedToNetwork and restarts. An interface
  // clears that error.
  auto found = co_await env.network.get_network_interface();
  if (!found) {
    log::error(kRuntimeTarget, "Error while getting default network interface", {{"err", found.error().message()}});
    env.service_states.remove_network_specific_states();
    co_return PassEnd::Restart;
  }
  if (!*found) {
    log::warn(kRuntimeTarget, "No default network interface available");
    co_await env.states.create_error(ErrorState::NotConnectedToNetwork);
    env.service_states.remove_network_specific_states();
    co_return PassEnd::Restart;
  }
  const models::NetworkInterface interface = std::move(**found);
  co_await env.states.clear_error(ErrorState::NotConnectedToNetwork);

  // True means the clock is more than 300 s off. Unlike a network problem, this ends runtime_main.
  if (co_await env.clock_check.check_system_time()) {
    log::warn(kRuntimeTarget, "System time is out of sync, exiting runtime");
    co_await env.states.create_error(ErrorState::SystemTimeOutOfSync);
    co_return std::unexpected(TarnwickError::provisioning_error("System time is out of sync"));
  }
  co_await env.states.clear_error(ErrorState::SystemTimeOutOfSync);

  // A stored device gives its URL directly, while a token must decrypt. A failure shows
  // InvalidProvisioningToken and ends the loop.
  auto gateway = gateway_url(params.provisioning, env.token_clock);
  if (!gateway) {
    co_await env.states.create_error(ErrorState::InvalidProvisioningToken);
    co_return std::unexpected(gateway.error());
  }
  auto device_uid = utils::os::generate_device_uid(env.identity);
  if (!device_uid) co_return std::unexpected(device_uid.error());
  // An unreachable gateway only restarts the pass; no desktop error is set.
  if (!co_await check_connectivity(env.backend, *gateway, *device_uid)) {
    log::warn(kRuntimeTarget, "Device Gateway is unreachable, restarting runtime loop.");
    co_return PassEnd::Restart;
  }

  ConfigureServices configure{env.states, env.vault, env.backend, env.keys, env.global_state, env.identity, env.token_clock};
  auto configured = co_await configure_runtime(params, interface, configure);
  if (!configured) {
    // Only a MAC parsing failure is retried, with backoff. Any other configure error ends
    // runtime_main.
    if (configured.error().kind() == TarnwickError::Kind::MacAddressParsingError) co_return PassEnd::MacBackoff;
    co_return std::unexpected(configured.error());
  }

  if (configured->fresh_payload) {
    log::trace(kRuntimeTarget, "Posting system info and group configuration to backend");
    auto info = co_await env.vault.get_system_information();
    // Missing system info is fatal here. A failed post below is only logged, and a failed SSID
    // creation only warns.
    if (!info) co_return std::unexpected(TarnwickError::os_command_program_error("Could not retrieve System Information"));
    auto posted = co_await post_system_info(env.backend, env.global_state, *info, configured->fresh_payload->dashgroup_uid,
                                            configured->fresh_payload->hierarchy_node_uid);
    if (!posted) {
      log::error(kRuntimeTarget, "Error while trying to configure the device metadata: " + posted.error().message());
    }
    log::info(kRuntimeTarget, "Getting Wi-Fi context to create SSID during provisioning");
    auto wifi = co_await env.network.get_wifi_context();
    // Both the call and a present Wi-Fi context are needed, so a device without Wi-Fi skips the
    // SSID step.
    if (wifi && *wifi) {
      log::info(kRuntimeTarget, "Running SSID creation step during provisioning for: " + (*wifi)->ssid);
      auto ssid = co_await env.backend.post_ssid((*wifi)->ssid);
      if (!ssid) log::warn(kRuntimeTarget, "Unable to create SSID during provisioning: " + ssid.error().message());
    }
    // The device is registered and stored now: later passes configure from it instead of
    // registering yet another device with the same token.
    params.provisioning = configured->device;
  }

  // The first uploader serves every upload of the process; starting more would only add idle tasks.
  if (!env.uploader_started) {
    // The uploader runs on the executor of the pass that first reaches this point.
    env.uploads.start(executor);
    env.uploader_started = true;
  }
  co_await clear_provisioning_errors(env.states);
  co_await env.states.announce_runtime_configured();
  log::info(kRuntimeTarget, "Starting test runner");
  // Fire-and-forget: WaitConfig is reported before any config has arrived.
  env.backend.spawn_put_device_state(DeviceStatus::WaitConfig);

  // Logging only. A failed lookup is skipped silently.
  if (auto wifi = co_await env.network.get_wifi_context(); wifi) {
    if (*wifi) {
      log::info(kRuntimeTarget,
                fmt::format("Connected to network with\nssid: {}\nbssid: {}", (*wifi)->ssid, (*wifi)->ap_mac));
    } else {
      log::info(kRuntimeTarget, "Not connected to a wifi network");
    }
  }

  log::trace(utils::config::kConfigLogTarget, "Starting config publisher");
  auto channel = std::make_shared<ConfigChannel>(executor, 1);
  // The publisher lives exactly as long as this pass: the handle stops it when the pass ends.
  std::unique_ptr<RunningTask> publisher = env.publisher.start(channel, kConfigPublisherInterval);
  // The wait never drops below 1 s: a config_wait_secs of 0 becomes 1.
  ConfigListener listener(channel, std::chrono::seconds(std::max<std::uint64_t>(params.config_wait_secs, 1)),
                          env.monotonic_clock, env.random);
  // The pass goes on only after this wait returns, so the app event and the trade check below
  // always come after the first config wait.
  co_await listener.wait_for_config(env.states);
  log::trace(utils::config::kConfigLogTarget, "Started config publisher");

  // The version event needs the global state. Without it the error is logged and the pass
  // continues. The wall clock is captured by reference to stamp the event.
  if (auto state = env.global_state.get()) {
    const utils::WallClock& wall = env.wall_clock;
    env.uploads.send_event(entity_uploader::events::serialize(entity_uploader::events::app_version_information_event(
        state->version, state->commit_hash, [&wall] { return wall.now(); })));
  } else {
    log::error(kRuntimeTarget, "Error while trying to emit app information event",
               {{"e", TarnwickError::global_state_not_initialized().message()}});
  }

  // A restriction sleeps 60 s and restarts, so with the 5 s restart delay at least 65 s pass
  // before the next pass begins.
  if (co_await check_global_trade_status(env.backend)) {
    log::warn(kRuntimeTarget, "Global trade restriction in place, sleeping and retrying");
    co_await env.states.create_error(ErrorState::GlobalTradeRestriction);
    co_await env.monotonic_clock.sleep_for(kTradeRestrictionSleep);
    co_return PassEnd::Restart;
  }
  co_await env.states.clear_error(ErrorState::GlobalTradeRestriction);

  // A failed startup log upload is logged and the pass continues.
  if (auto uploaded = co_await env.logs.upload_startup_logs(); !uploaded) {
    log::error(kRuntimeTarget, "Error while trying to upload startup checkpoint log", {{"e", uploaded.error().message()}});
  }

  CycleServices cycle{env.states,         env.vault,  env.network, env.capture,        env.uploads,    env.backend,
                      env.clock_check,    env.service_states, env.runner, env.logs, env.wall_clock, env.retrievals};
  // When the test runner loop returns, the pass ends with Restart.
  co_await run_test_runner_loop(listener, cycle, loop_state, params.script_timeout_secs);
  co_return PassEnd::Restart;
}

}  // namespace

// set_once keeps the uptime start from the first call in the process, even when the launcher calls
// runtime_main again. The periodic log task is started on every call.
asio::awaitable<TarnwickResult<void>> runtime_main(RuntimeParams params, RuntimeEnvironment& env) {
  env.start_instant.set_once();
  env.logs.start_periodic_task();
  bool first_pass = true;
  // Passes that end on an unreadable MAC address wait longer each time; any other end starts over.
  utils::BackoffEntry mac_backoff(
      utils::BackoffPolicy{.initial_delay = kMacBackoffFirst, .multiply_factor = 2.0, .maximum_delay = kMacBackoffCeiling},
      env.monotonic_clock);
  for (;;) {
    log::info(kRuntimeTarget, "Starting runtime loop");
    if (first_pass) {
      first_pass = false;
    } else {
      // The wait is 5 s plus whatever the backoff still holds. Per the policy, consecutive MAC
      // failures add 30, 60, 120 s and so on, capped at 600 s.
      co_await env.monotonic_clock.sleep_for(kPassRestartDelay + mac_backoff.time_until_release());
    }
    auto ended = co_await run_pass(params, env);
    if (!ended) co_return std::unexpected(ended.error());
    // A MacBackoff end counts as a failed request. Any other end counts as a success.
    mac_backoff.inform_of_request(*ended != PassEnd::MacBackoff);
  }
}

}  // namespace tarnwick::runtimes::qev
