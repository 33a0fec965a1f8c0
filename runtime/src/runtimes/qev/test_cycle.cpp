/*
 * Drives the test runner. ConfigListener merges configuration messages from the publisher's
 * channel with a fixed-period tick, and hands each pass a copy of the latest configuration.
 * run_test_cycle checks the network, clock and restrictions, records each result as a desktop
 * warning or error, then runs the selected tests for each network key. run_test_runner_loop
 * alternates the two until a cycle ends with a global trade restriction. TestLoopState carries the
 * previous network key and the count of completed cycles from one cycle to the next. Every exit
 * before the tests run returns CycleEnd::Skipped.
 */
#include "runtime/src/runtimes/qev/test_cycle.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "runtime/src/models/config_lookups.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/utils/config/config_publisher.hpp"
#include "runtime/src/utils/log.hpp"

// GCC 12 reports the coroutine frames of Asio awaitables as a mismatched new/delete pair (frames come
// from the frame's own operator new and go back through its own operator delete); a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnwick::runtimes::qev {

namespace {

// Log targets for the config-lookup messages, RPC failures and the resource-usage event.
constexpr const char* kModelsConfigTarget = "tarnwick::models::config";
constexpr const char* kRpcTarget = "tarnwick::utils::rpc";
constexpr const char* kResourceTarget = "tarnwick::entity_uploader::events::app_resource_usage";

// Wraps an error's message as a single log field under the given name.
log::Fields field(const char* name, const TarnwickError& e) { return {{name, e.message()}}; }

// A linear search of the global restrictions list, so the order of its entries and any duplicates
// make no difference.
bool has_restriction(const DeviceConfig& config, Restriction r) {
  return std::find(config.global.restrictions.begin(), config.global.restrictions.end(), r) !=
         config.global.restrictions.end();
}

// Renders an optional as "Some(...)" or "None" for trace logs, using the value's own debug()
// member.
template <class T>
std::string optional_debug(const std::optional<T>& v) {
  return v ? "Some(" + v->debug() + ")" : std::string("None");
}

// Overload for EthernetContext, which is rendered through models::debug_text instead of a member
// function.
std::string optional_debug(const std::optional<models::EthernetContext>& v) {
  return v ? "Some(" + models::debug_text(*v) + ")" : std::string("None");
}

}  // namespace

// The tick grid is anchored at construction: next_tick_ starts equal to start_, so the first
// next_config call already finds a tick due.
ConfigListener::ConfigListener(std::shared_ptr<ConfigChannel> channel, std::chrono::seconds period,
                               utils::MonotonicClock& clock, utils::RandomSource& random)
    : channel_(std::move(channel)),
      period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(period)),
      clock_(clock),
      random_(random),
      start_(clock.now()),
      next_tick_(start_) {
  // A zero or negative period is raised to one second, so take_tick never divides by a zero
  // period.
  if (period_ <= std::chrono::steady_clock::duration::zero()) period_ = std::chrono::seconds(1);
}

// A present configuration clears NoTestConfig and becomes the latest. An empty message raises the
// warning and drops the latest, so later ticks yield nothing until a configuration arrives.
asio::awaitable<void> ConfigListener::take(ConfigMessage message, DesktopStates& states, const char* no_config_text) {
  if (message) {
    co_await states.clear_warning(WarningState::NoTestConfig);
    latest_ = std::move(message);
  } else {
    log::warn(utils::config::kConfigLogTarget, no_config_text);
    co_await states.create_warning(WarningState::NoTestConfig);
    latest_.reset();
  }
}

void ConfigListener::take_tick() {
  // Missed ticks are not made up: the next one is the first point of the grid after now.
  const auto elapsed = clock_.now() - start_;
  // Example: with a period of 60 s and 150 s elapsed, 150/60 is 2 by integer division, so the next
  // tick is start + 180 s.
  next_tick_ = start_ + period_ * (elapsed / period_ + 1);
}

asio::awaitable<void> ConfigListener::wait_for_config(DesktopStates& states) {
  auto [ec, message] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // A receive error (channel closed or cancelled) marks the listener closed and leaves the latest
  // configuration and the warnings untouched.
  if (ec) {
    closed_ = true;
    co_return;
  }
  if (message) {
    latest_ = std::move(message);
  } else {
    log::warn(utils::config::kConfigLogTarget, "No test config received.");
    co_await states.create_warning(WarningState::NoTestConfig);
  }
}

asio::awaitable<std::optional<DeviceConfig>> ConfigListener::next_config(DesktopStates& states) {
  using namespace asio::experimental::awaitable_operators;
  // Both readings are taken once up front, so every branch below decides on the same snapshot of
  // the clock and the channel.
  const bool tick_due = clock_.now() >= next_tick_;
  const bool message_ready = !closed_ && channel_->ready();
  if (tick_due && message_ready) {
    // Neither source may starve the other: the one looked at first is drawn each time.
    if (random_.next_u64() % 2 == 0) {
      // On an odd draw, control falls through to the message branch; the tick is not advanced, so
      // it is still due on the next call.
      take_tick();
      co_return latest_ ? std::optional<DeviceConfig>(latest_->clone()) : std::nullopt;
    }
  }
  if (message_ready) {
    std::optional<ConfigMessage> received;
    bool closed = false;
    // The handler runs only if a value or an error can be taken at once. An error here means the
    // channel has closed.
    channel_->try_receive([&](asio::error_code ec, ConfigMessage m) {
      if (ec) closed = true;
      else received.emplace(std::move(m));
    });
    if (received) {
      co_await take(std::move(*received), states, "No test config received");
      co_return latest_ ? std::optional<DeviceConfig>(latest_->clone()) : std::nullopt;
    }
    // If nothing was received and the channel did not close, control goes on to the tick check or
    // to the wait below.
    if (closed) closed_ = true;
  }
  if (tick_due) {
    take_tick();
    co_return latest_ ? std::optional<DeviceConfig>(latest_->clone()) : std::nullopt;
  }
  // With the channel closed, only the tick is left to wait for.
  if (closed_) {
    co_await clock_.sleep_until(next_tick_);
    take_tick();
  } else {
    // Races a message against the next tick. The || operator cancels whichever operation is still
    // pending once the other finishes.
    auto first = co_await (channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) || clock_.sleep_until(next_tick_));
    if (first.index() == 0) {
      auto [ec, message] = std::move(std::get<0>(first));
      // A receive error closes the listener. The latest configuration is returned unchanged, and
      // the tick stays pending for the next call.
      if (ec) {
        closed_ = true;
      } else {
        co_await take(std::move(message), states, "No test config received");
      }
    } else {
      take_tick();
    }
  }
  // Every return hands out a clone, so the cycle can consume its copy while latest_ stays for
  // later ticks.
  co_return latest_ ? std::optional<DeviceConfig>(latest_->clone()) : std::nullopt;
}

namespace {

asio::awaitable<void> send_resource_utilization_event(CycleServices& s) {
  auto activity = co_await s.vault.get_app_activity();
  // A failure to read app activity is only logged; the cycle carries on without the event.
  if (!activity) {
    log::error(kResourceTarget, "Failed to get app activity from RPC client", field("e", activity.error()));
    co_return;
  }
  const utils::WallClock& wall = s.wall_clock;
  // The event gets its timestamp through a callback that reads the wall clock of the services.
  auto event = entity_uploader::events::app_resource_utilization_event(*activity, [&wall] { return wall.now(); });
  s.uploads.send_event(entity_uploader::events::serialize(event));
}

// The configurations that apply to the current network, or none when the interface type is unknown.
asio::awaitable<std::optional<std::vector<models::NetworkConfigMatch>>> select_tests(
    const DeviceConfig& config, const models::NetworkInterface& interface,
    const std::optional<models::WiFiContext>& wifi, CycleServices& s) {
  // Ethernet takes all ethernet configs. Wi-Fi needs a context and matches by SSID and band. Any
  // other type, or Wi-Fi with no context, returns nullopt.
  std::vector<models::NetworkConfigMatch> list;
  if (interface.interface_type == "ethernet") {
    list = models::find_ethernet_configs(config);
  } else if (interface.interface_type == "wifi" && wifi) {
    list = models::find_wifi_configs(config, wifi->ssid, wifi->band);
    // When nothing matches, the unmanaged-network config is tried only if the global flag allows
    // testing unmanaged networks. Otherwise the SSID is posted to the backend and the list stays
    // empty.
    if (list.empty()) {
      if (config.global.test_unmanaged_networks) {
        log::debug(kModelsConfigTarget, fmt::format("No config found for {} checking for unmanaged config", wifi->ssid));
        if (const auto* unmanaged = models::unmanaged_network_config(config)) {
          list.push_back({unmanaged->first, unmanaged->second.tests});
        } else {
          log::debug(kModelsConfigTarget, "No unmanaged config found");
        }
      } else {
        log::info(kModelsConfigTarget,
                  fmt::format("Network \"{}\" not found in configuration, sending it to backend for potential assignment",
                              wifi->ssid));
        // A failed post is only logged. The empty list then leads the caller to raise
        // NetworkNotConfigured.
        auto posted = co_await s.backend.post_ssid(wifi->ssid);
        if (!posted) {
          log::warn(kModelsConfigTarget, fmt::format("Unable to create SSID during provisioning: {}", posted.error().message()));
        }
      }
    }
  } else {
    log::error(kModelsConfigTarget, "Unable to find tests for unknown interface type",
               {{"interface_type", interface.interface_type}});
    co_return std::nullopt;
  }
  // iperf3 tests are filtered by the global features, or by default-constructed features when the
  // config has none.
  co_return models::filter_iperf3_tests(std::move(list), config.global.features.value_or(DeviceConfigGlobalFeatures{}));
}

}  // namespace

asio::awaitable<CycleEnd> run_test_cycle(std::optional<DeviceConfig> latest, CycleServices& s, TestLoopState& state,
                                         std::uint64_t script_timeout_secs) {
  // With no configuration, the service states are cleared and the cycle is skipped before any
  // network query or state change.
  if (!latest) {
    log::warn(kRuntimeTarget, "No config received, skipping test cycle.");
    s.service_states.clear_service_states();
    co_return CycleEnd::Skipped;
  }
  DeviceConfig config = std::move(*latest);
  log::trace(kRuntimeTarget, "Current device config:\n" + debug_text(config));
  const DeviceConfigGlobalFeatures features = config.global.features.value_or(DeviceConfigGlobalFeatures{});

  auto level = co_await s.states.update_log_level(features.workstation_zeruz_log_level_override);
  if (!level) log::error(kRuntimeTarget, "Unable to update log level", field("e", level.error()));
  // A false result means the log upload task is gone; it is logged and the cycle continues.
  if (!s.logs.send_periodic_interval(features.workstation_zeruz_periodic_log_upload_interval)) {
    log::error(kRuntimeTarget, "Unable to send periodic log upload interval to task",
               {{"e", "the periodic log upload task is gone"}});
  }

  auto found = co_await s.network.get_network_interface();
  // Both an RPC error and a missing interface drop the network-specific states, but only a missing
  // interface raises NotConnectedToNetwork.
  if (!found) {
    log::error(kRuntimeTarget, "Error while getting default network interface", field("err", found.error()));
    s.service_states.remove_network_specific_states();
    co_return CycleEnd::Skipped;
  }
  if (!*found) {
    log::warn(kRuntimeTarget, "No default network interface available, skipping test cycle");
    co_await s.states.create_error(ErrorState::NotConnectedToNetwork);
    s.service_states.remove_network_specific_states();
    co_return CycleEnd::Skipped;
  }
  co_await s.states.clear_error(ErrorState::NotConnectedToNetwork);
  const models::NetworkInterface interface = std::move(**found);

  // A true result raises SystemTimeOutOfSync. This check never skips the cycle.
  if (co_await s.clock.check_system_time()) {
    log::warn(kRuntimeTarget, "System time is out of sync.");
    co_await s.states.create_error(ErrorState::SystemTimeOutOfSync);
  } else {
    co_await s.states.clear_error(ErrorState::SystemTimeOutOfSync);
  }

  // RunOnlyAdminTasks stops testing before any Wi-Fi, Ethernet or network context is read.
  if (has_restriction(config, Restriction::RunOnlyAdminTasks)) {
    log::warn(kRuntimeTarget, "Zeruz is restricted to only run admin tasks, skipping test cycle");
    co_await s.states.create_warning(WarningState::TestingDisabled);
    co_return CycleEnd::Skipped;
  }
  co_await s.states.clear_warning(WarningState::TestingDisabled);

  auto wifi_result = co_await s.network.get_wifi_context();
  if (!wifi_result) {
    log::error(kRuntimeTarget, "Error while getting Wi-Fi context", field("error", wifi_result.error()));
    co_return CycleEnd::Skipped;
  }
  std::optional<models::WiFiContext> wifi = std::move(*wifi_result);

  // The capture decision is made once per cycle and applies to every network key run below.
  const bool capture = co_await decide_capture(config, wifi, s.capture);

  auto ethernet_result = co_await s.network.get_ethernet_context();
  if (!ethernet_result) {
    log::error(kRuntimeTarget, "Error while getting Ethernet context", field("error", ethernet_result.error()));
    co_return CycleEnd::Skipped;
  }
  const std::optional<models::EthernetContext> ethernet = std::move(*ethernet_result);

  auto network_result = co_await s.network.get_network_context();
  // Both an RPC error and an absent network context skip the cycle, dropping the network-specific
  // states.
  if (!network_result || !*network_result) {
    log::warn(kRuntimeTarget, "Could not retrieve network context, skipping test cycle");
    s.service_states.remove_network_specific_states();
    co_return CycleEnd::Skipped;
  }
  const models::NetworkContext network = std::move(**network_result);
  log::trace(kRuntimeTarget, "Got wifi context " + optional_debug(wifi));
  log::trace(kRuntimeTarget, "Got ethernet context " + optional_debug(ethernet));
  log::trace(kRuntimeTarget, "Got network context " + network.debug());

  // The fallback metadata text goes into every context built below.
  const std::string global_config_metadata = config.global.config_metadata.value_or("Dummy Context");

  // NotConnectedToNetwork was cleared above once an interface was found; it is raised again here
  // when neither a Wi-Fi nor an Ethernet context exists.
  if (!wifi && !ethernet) {
    log::warn(kRuntimeTarget, "Wifi and ethernet context are both None, skipping test cycle");
    co_await s.states.create_error(ErrorState::NotConnectedToNetwork);
    co_return CycleEnd::Skipped;
  }
  co_await s.states.clear_error(ErrorState::NotConnectedToNetwork);

  // Only an Ethernet interface with 802.1X detected skips the cycle; on Wi-Fi the flag is ignored.
  if (interface.interface_type == "ethernet" && network.wired_dot1x_auth_detected) {
    log::warn(kRuntimeTarget, "802.1x authentication detected while connected via Ethernet");
    co_await s.states.create_warning(WarningState::EthernetWithDot1xAuth);
    co_return CycleEnd::Skipped;
  }
  co_await s.states.clear_warning(WarningState::EthernetWithDot1xAuth);

  // For an SSID the config does not manage, AP scanning follows the unmanaged config's flag (scans
  // are enabled when there is no such config). The SSID is then anonymised, before test selection
  // and context building.
  if (wifi && wifi->is_unmanaged_network(config)) {
    log::info(kRuntimeTarget, "SSID not found in config, treating as unmanaged network");
    const auto* unmanaged = models::unmanaged_network_config(config);
    const bool prevent_scans = unmanaged && unmanaged->second.prevent_wifi_environment_scanning;
    log::debug(kRuntimeTarget, fmt::format("{} AP scans for this network", prevent_scans ? "Disabling" : "Enabling"));
    if (prevent_scans) {
      auto r = co_await s.network.disable_ap_scans();
      if (!r) log::warn(kRpcTarget, "Failed to disable ap scans", field("err", r.error()));
    } else {
      auto r = co_await s.network.enable_ap_scans();
      if (!r) log::warn(kRpcTarget, "Failed to enable ap scans", field("err", r.error()));
    }
    wifi->anonymise_ssid(config);
  }

  auto selected = co_await select_tests(config, interface, wifi, s);
  // nullopt (an unknown interface type) skips without touching warnings. An empty list raises
  // NetworkNotConfigured and clears the service states.
  if (!selected) co_return CycleEnd::Skipped;
  if (selected->empty()) {
    log::warn(kRuntimeTarget, "No configuration found for the current network.");
    co_await s.states.create_warning(WarningState::NetworkNotConfigured);
    s.service_states.clear_service_states();
    co_return CycleEnd::Skipped;
  }
  log::info(kRuntimeTarget, fmt::format("Configurations found for the current network: {}", selected->size()));
  co_await s.states.clear_warning(WarningState::NetworkNotConfigured);
  // The device is reported as running tests only once at least one configuration has matched.
  s.backend.spawn_put_device_state(DeviceStatus::RunTest);

  co_await send_resource_utilization_event(s);
  co_await handle_on_demand_capture(config, s.vault, s.uploads, s.retrievals, s.wall_clock);

  for (auto& [key, tests] : *selected) {
    log::info(kRuntimeTarget, fmt::format("Running tests for network key: {}", key));
    // Network-specific states are dropped only when the key differs from the previous one, not for
    // the first key after a reset.
    if (state.previous_network_key && *state.previous_network_key != key) {
      log::info(kRuntimeTarget, "Moved to a new network, clearing network specific states");
      s.service_states.remove_network_specific_states();
    }
    // Collects the unique service uids in first-seen order and hands them to remove_stale_states
    // for this key's tests.
    std::vector<std::string> uids;
    std::set<std::string> seen;
    for (const auto& t : tests) {
      if (seen.insert(t.service_uid).second) uids.push_back(t.service_uid);
    }
    s.service_states.remove_stale_states(std::move(uids));
    state.previous_network_key = key;

    auto context = models::Context::make(global_config_metadata, key, interface, wifi, ethernet, interface.mac_address,
                                         network);
    if (capture) co_await start_capture_for_run(s.capture);
    // Each run gets its own context and its own clone of the configuration.
    auto outcome = co_await s.runner.run(script_timeout_secs, tests, std::move(context), config.clone());
    if (outcome) {
      log::info(kRuntimeTarget, fmt::format("Finished running procedures for network key: {}", key));
      co_await s.states.clear_error(ErrorState::GlobalTradeRestriction);
    } else if (outcome.error().kind() == TarnwickError::Kind::GlobalTradeError) {
      log::warn(kRuntimeTarget, "Global trade restriction detected", field("e", outcome.error()));
      co_await s.states.create_error(ErrorState::GlobalTradeRestriction);
      s.service_states.remove_network_specific_states();
      // On this path, stop_capture_after_trade_error replaces the between-runs stop below.
      if (capture) co_await stop_capture_after_trade_error(s.capture);
      co_return CycleEnd::GlobalTradeRestriction;
    } else {
      log::error(kRuntimeTarget, "An error occurred while trying to run the procedures", field("e", outcome.error()));
    }
    if (capture) co_await stop_capture_between_runs(s.capture);
  }

  // First-cycle logs are uploaded only while completed_cycles is zero, so once per TestLoopState
  // unless the upload is reached again after a reset.
  if (state.completed_cycles == 0) {
    auto uploaded = co_await s.logs.upload_first_cycle_logs();
    if (!uploaded) {
      log::error(kRuntimeTarget, "Error while trying to upload first loop completed checkpoint log",
                 field("e", uploaded.error()));
    }
  }
  // Saturates at UINT32_MAX so the counter never wraps back to zero and repeats the first-cycle
  // upload.
  if (state.completed_cycles < UINT32_MAX) ++state.completed_cycles;
  co_return CycleEnd::Completed;
}

asio::awaitable<void> run_test_runner_loop(ConfigListener& listener, CycleServices& services, TestLoopState& state,
                                           std::uint64_t script_timeout_secs) {
  // Every pass takes one result from the listener, even nullopt. A skipped cycle just waits for
  // the next tick or message; only a global trade restriction ends the loop.
  for (;;) {
    log::info(kRuntimeTarget, "Start of test runner loop");
    auto config = co_await listener.next_config(services.states);
    if (co_await run_test_cycle(std::move(config), services, state, script_timeout_secs) ==
        CycleEnd::GlobalTradeRestriction) {
      co_return;
    }
  }
}

}  // namespace tarnwick::runtimes::qev
