// ApScan: a scan of the access points around the connected wireless interface. The handler asks
// for a scan, waits (bounded) for the system to announce fresh scan results, then lists them.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "pal/src/ap_scan/ap_scan_switch.hpp"
#include "pal/src/ap_scan/available_networks.hpp"
#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {
namespace {

using ScanNotifications = windows_wrappers::BroadcastReceiver<wlan::WlanNotification>;

constexpr const char* ap_scan_not_wireless = "Not connected to a wireless interface, skipping AP scan.";

bool connected_interface_is_wireless(const Platform& platform) {
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  return interface && *interface && (*interface)->interface_type.type == windows_wrappers::InterfaceType::Wifi;
}

// True at the first scan-list refresh; false when the channel reports trouble (a lag, its end).
asio::awaitable<bool> scan_list_refreshed(ScanNotifications& notifications) {
  for (;;) {
    auto notification = co_await notifications.recv();
    if (!notification) co_return false;
    if (notification->is(wlan::AcmNotification::Kind::ScanListRefresh)) co_return true;
  }
}

// Waits for the refresh at most `bound`: a scan that failed to start, or a refresh that never
// comes, must not hold the call.
asio::awaitable<void> await_scan_list_refresh(ScanNotifications& notifications, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  auto refresh = scan_list_refreshed(notifications);
  auto outcome = co_await (std::move(refresh) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    tarnwick::log::warn(kTarget, fmt::format("No scan list refresh within {} ms, listing the networks the system holds", bound.count()));
  }
}

std::string networks_text(const std::vector<ap_scan::WlanNetwork>& networks) {
  std::string lines;
  for (const auto& network : networks) {
    if (!lines.empty()) lines += '\n';
    lines += network.ssid;
    lines += ' ';
    lines += network.bssid;
  }
  return lines;
}

}  // namespace

asio::awaitable<Response<tarnwick::ApScan::Response>> PalService::ap_scan(Request<tarnwick::ApScan::Request> request) const {
  namespace log = tarnwick::log;
  log::trace(kTarget, "Received AP Scan request: " + request_debug_text(request));
  const auto platform = pal::platform();
  auto wireless = [&] { return connected_interface_is_wireless(*platform); };
  if (!co_await tarnwick::utils::run_blocking(blocking(), wireless)) {
    co_return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "No connected wireless network interface, skipping AP scan"));
  }
  tarnwick::ApScan::Response reply;
  if (!ap_scan::ap_scans_enabled()) {
    log::trace(kTarget, "All ap scan networks (0)\n");
    co_return reply;
  }
  if (!co_await tarnwick::utils::run_blocking(blocking(), wireless)) {
    log::warn(kTarget, ap_scan_not_wireless);
    co_return std::unexpected(status_from_error_text(PalError::system_framework_error(ap_scan_not_wireless).display()));
  }

  // A directed scan needs both the flag and an SSID; the listing takes the same filter.
  std::optional<windows_wrappers::Dot11Ssid> filter;
  if (request.message.active_scan() && request.message.has_ssid()) {
    auto ssid = windows_utils::string_to_dot11_ssid(request.message.ssid());
    if (!ssid) co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, ssid.error()));
    filter = *ssid;
  }
  const WindowsApiClient* client = WindowsApiClient::try_get();
  if (client == nullptr) {
    co_return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "The WLAN client is not initialised"));
  }

  // Subscribed before the scan is requested, so that a refresh following at once is not missed.
  auto notifications = client->subscribe_wlan_notifications();
  co_await tarnwick::utils::run_blocking(blocking(), [&] { ap_scan::scan_connected_interface(filter); });
  const auto bound = platform->settings.ap_scan_wait;
  if (log::enabled(log::Level::Trace, kTarget)) {
    wlan::WlanNotification target{wlan::AcmNotification{wlan::AcmNotification::Kind::ScanListRefresh, std::nullopt, {}}};
    const auto secs = static_cast<std::uint64_t>(bound.count() / 1000);
    const auto nanos = static_cast<std::uint32_t>((bound.count() % 1000) * 1'000'000);
    log::trace(kTarget, "Awaiting notification: " + wlan::display_text(target) + " with timeout Some(" +
                            tarnwick::debug::duration(secs, nanos) + ")");
  }
  co_await await_scan_list_refresh(notifications, bound);

  auto entities = co_await tarnwick::utils::run_blocking(blocking(), [&] { return ap_scan::get_available_networks(filter); });
  auto networks = ap_scan::collect_scan_entities(std::move(entities));
  if (log::enabled(log::Level::Trace, kTarget)) {
    log::trace(kTarget, fmt::format("All ap scan networks ({})\n{}", networks.size(), networks_text(networks)));
  }
  for (auto& network : networks) *reply.add_results() = ap_scan::network_to_rpc(std::move(network));
  co_return reply;
}

}  // namespace pal::rpc::service
