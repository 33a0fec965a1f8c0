/*
 * Gathers the statistics page's device facts by running four platform look-ups at once and copying
 * what each returned into a DeviceUiInformation. Every outcome is reduced to a value or an error
 * text, so one failed look-up does not end the others early. Each missing result is logged as a
 * warning and leaves its fields unset. The stored device and the device UID are then read one
 * after the other, inside this coroutine.
 */
#include "desktop/shell/src/utils/system_information/device_ui_lookup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <tuple>

#include "pal/src/device_information/common.hpp"
#include "pal/src/models/wlan_band.hpp"
#include "pal/src/network_context/get_network_context.hpp"
#include "pal/src/wifi_context/get_wifi_context.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::system_information {
namespace {

constexpr std::string_view device_ui_log_target = "tarnwick_desktop::utils::system_information::get_device_ui_information";

// A look-up's outcome, or why it has none: its own failure, or the failure of the task it ran in.
template <class T>
using Lookup = std::expected<T, std::string>;

template <class T>
Lookup<T> device_ui_outcome(std::expected<T, tarnwick::TarnwickError> result) {
  if (result) return std::move(*result);
  return std::unexpected("Err(" + result.error().debug() + ")");
}

// Runs a blocking look-up on the pool; its task failing counts as the look-up failing.
template <class T, class F>
asio::awaitable<Lookup<T>> device_ui_on_pool(asio::any_io_executor blocking, F lookup) {
  // With use_awaitable, this coroutine resumes with the lambda's result; the lambda holds its own
  // copy of `lookup`.
  co_return co_await asio::co_spawn(
      blocking,
      [lookup]() -> asio::awaitable<Lookup<T>> {
        // An exception from the look-up becomes an error text inside the pool task, so the outer
        // await receives a value instead of a rethrown exception.
        try {
          co_return device_ui_outcome<T>(lookup());
        } catch (const std::exception& e) {
          co_return std::unexpected(std::string("Err(JoinError::Panic(") + e.what() + "))");
        }
      },
      asio::use_awaitable);
}

asio::awaitable<Lookup<std::optional<tarnwick::NetworkContext>>> device_ui_network(std::shared_ptr<const pal::Platform> platform,
                                                                                   asio::any_io_executor blocking) {
  // The network look-up is already awaitable and is given the pool itself, so it runs in this task
  // instead of being spawned; its exceptions are caught the same way.
  try {
    co_return device_ui_outcome(co_await pal::network_context::get_network_context(*platform, blocking));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("Err(") + e.what() + ")");
  }
}

}  // namespace

asio::awaitable<DeviceUiInformation> get_device_ui_information(DeviceUiSources sources) {
  using namespace asio::experimental::awaitable_operators;
  tarnwick::log::trace(device_ui_log_target, "Getting device ui information");
  // Copied so that each lambda keeps its own shared owner of the platform while it runs on the
  // pool.
  const auto platform = sources.platform;

  // The results come back in the order of the operands, not the order in which they complete.
  auto [wifi, device, system, network] = co_await (
      device_ui_on_pool<std::optional<pal::WiFiContext>>(sources.blocking, [platform] { return pal::wifi_context::get_wifi_context(*platform); }) &&
      device_ui_on_pool<pal::DeviceContext>(sources.blocking, [platform] { return pal::device_information::get_device_context(*platform); }) &&
      device_ui_on_pool<pal::SystemInfo>(sources.blocking, [platform] { return pal::device_information::get_system_info(*platform); }) &&
      device_ui_network(platform, sources.blocking));

  DeviceUiInformation info;
  if (!device) {
    tarnwick::log::warn(device_ui_log_target, "Failed to get DeviceContext", {{"error", device.error()}});
  } else {
    info.ip_address = device->ip_address;
    info.mac_address = device->mac_address.to_string();
    info.os_version = device->os_version;
  }
  if (!system) {
    tarnwick::log::warn(device_ui_log_target, "Failed to get SystemInfo", {{"error", system.error()}});
  } else {
    info.computer_name = system->host_name;
  }
  if (!network) {
    tarnwick::log::warn(device_ui_log_target, "Failed to get NetworkContext", {{"error", network.error()}});
  } else if (*network) {
    const tarnwick::NetworkContext& n = **network;
    if (n.has_gateway_address()) info.gateway_address = n.gateway_address();
    // Only the first two DNS servers are shown; a single server leaves the secondary unset.
    if (n.dns_servers_size() > 0) info.primary_dns_server = n.dns_servers(0);
    if (n.dns_servers_size() > 1) info.secondary_dns_server = n.dns_servers(1);
    if (n.has_public_ip_address()) info.public_ip_address = n.public_ip_address();
    if (n.has_isp()) info.isp = n.isp();
  }
  // Unlike the network case, a missing Wi-Fi context counts as a failure and is logged as
  // "Ok(None)".
  if (!wifi || !*wifi) {
    tarnwick::log::warn(device_ui_log_target, "Failed to get WiFiContext", {{"error", wifi ? std::string("Ok(None)") : wifi.error()}});
  } else {
    const pal::WiFiContext& w = **wifi;
    info.ssid = w.ssid;
    info.signal = std::to_string(w.signal_level);
    info.phy_mode = w.phy_mode;
    info.security = w.security;
    info.mcs_index = w.mcs_index;
    info.channel = w.channel;
    if (w.band) info.band = std::string(pal::display(*w.band));
    info.ap_mac = w.ap_mac.to_string();
  }

  if (sources.provisioned_device) {
    // A stored device whose sensor gateway URL contains "staging" anywhere marks the backend as
    // Staging; otherwise, or when the device cannot be read, the field stays unset and nothing is
    // logged.
    if (auto stored = sources.provisioned_device(); stored && stored->sensor_gateway_url.find("staging") != std::string::npos)
      info.backend_environment = "Staging";
  }
  // Either source may be unset, and an unset one skips its field.
  if (sources.device_uid) {
    if (auto uid = sources.device_uid(); uid) {
      info.device_uid = uid->to_string();
    } else {
      tarnwick::log::warn(device_ui_log_target, "Failed to generate device UID", {{"error", uid.error().debug()}});
    }
  }
  co_return info;
}

}  // namespace tarnwick_desktop::utils::system_information
