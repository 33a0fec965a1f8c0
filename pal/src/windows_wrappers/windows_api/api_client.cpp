/*
 * Keeps the process's single WindowsApiClient in a cell that is created on first use, written once
 * and never freed, and builds the client in init. init opens the WLAN handle, publishes the
 * client, registers the power and WLAN callbacks, and then starts a scan. Publishing comes before
 * these steps, so the registration and the startup scan, which reach the client through get(),
 * find it set. store_client settles overlapping inits, and try_get pairs its acquire load with the
 * winner's release store.
 */
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "pal/src/platform/platform.hpp"
#include "pal/src/windows_wrappers/windows_api/ap_scan.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal {
namespace {

constexpr std::string_view kApiClientTarget = "pal::windows_wrappers::windows_api::api_client";

// Set once, never emptied: the first setter claims, writes and then raises `set`; readers only
// test `set`, so one that sees it sees the whole client.
struct ClientCell {
  std::atomic<bool> claimed{false};
  std::atomic<bool> set{false};
  WindowsApiClient* client = nullptr;
};

ClientCell& client_cell() {
  // The cell is allocated and never deleted, so it and the stored client survive static
  // destruction at exit.
  static ClientCell* instance = new ClientCell;
  return *instance;
}

// Stores the client unless another one is there; a loser waits for the winner, then releases its
// own client (closing its handle).
bool store_client(std::unique_ptr<WindowsApiClient> client) {
  ClientCell& c = client_cell();
  bool expected = false;
  // Only the thread that flips claimed from false to true writes the pointer, and set is raised
  // after that write.
  if (c.claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    c.client = client.release();
    c.set.store(true, std::memory_order_release);
    return true;
  }
  while (!c.set.load(std::memory_order_acquire)) std::this_thread::yield();
  return false;
}

std::string hresult_text(std::uint32_t code) {
  // Codes that are zero or negative as signed 32-bit values pass unchanged. A positive code keeps
  // its low 16 bits under 0x80070000, so 5 becomes 0x80070005.
  const std::uint32_t hresult = static_cast<std::int32_t>(code) <= 0 ? code : ((code & 0xFFFF) | 0x80070000u);
  const std::string message = windows_utils::system_message(hresult);
  const std::string number = fmt::format("0x{:08X}", hresult);
  // With no system message only the number is returned, as "0x80070005"; otherwise the result is
  // "<message> (0x80070005)".
  return message.empty() ? number : message + " (" + number + ")";
}

}  // namespace

WindowsApiClient::WindowsApiClient(std::shared_ptr<windows_wrappers::WlanApi> api,
                                   std::shared_ptr<windows_wrappers::PowerApi> power,
                                   windows_wrappers::WlanHandle handle)
    : api_(std::move(api)), power_(std::move(power)), handle_(handle) {}

WindowsApiClient::~WindowsApiClient() {
  if (api_) (void)api_->close_handle(handle_);
}

std::expected<void, WindowsApiError> WindowsApiClient::init() {
  // Checked before the overload's own check so that platform() is not consulted when a client
  // already exists.
  if (try_get() != nullptr) {
    tarnwick::log::warn(kApiClientTarget, "Attempted to reinitialize windows API client");
    return {};
  }
  auto p = platform();
  return init(p->wlan, p->power);
}

std::expected<void, WindowsApiError> WindowsApiClient::init(std::shared_ptr<windows_wrappers::WlanApi> wlan,
                                                            std::shared_ptr<windows_wrappers::PowerApi> power) {
  namespace log = tarnwick::log;
  if (try_get() != nullptr) {
    log::warn(kApiClientTarget, "Attempted to reinitialize windows API client");
    return {};
  }
  log::trace(kApiClientTarget, "Creating Windows API Client");
  log::trace(kApiClientTarget, "Opening Windows Handle");
  // A null WLAN facility is replaced by absent_wlan_api(), so api() always has an object to hand
  // out.
  if (!wlan) wlan = windows_wrappers::absent_wlan_api();
  windows_wrappers::WlanHandle handle = 0;
  // A failed open leaves the handle 0; the calls on it then fail where they are made.
  (void)wlan->open_handle(kClientVersion, handle);
  // Of two overlapping calls one client survives; the other is released here and registers nothing.
  if (!store_client(std::unique_ptr<WindowsApiClient>(new WindowsApiClient(wlan, power, handle)))) return {};
  log::trace(kApiClientTarget, "Set Global Windows API Client");

  log::trace(kApiClientTarget, "Registering Suspend/Resume Power Notification");
  // Without a power facility the registration counts as kErrorNotSupported and is logged like any
  // other failure.
  const windows_wrappers::Win32Error registered =
      power ? power->register_suspend_resume_notification(power::power_event_callback) : windows_wrappers::kErrorNotSupported;
  if (registered != windows_wrappers::kErrorSuccess) {
    log::error(kApiClientTarget, "Failed to register suspend/resume notification: " + hresult_text(registered));
  }

  log::trace(kApiClientTarget, "Registering Windows Callback Notification");
  const WindowsApiClient& client = get();
  (void)client.api_->register_notification(client.handle_, windows_wrappers::kWlanNotificationSourceAll, false,
                                           wlan::notification_callback);
  log::trace(kApiClientTarget, "Finished creating Windows Api Client. Running startup AP scan to fill cache.");
  // This only starts the scan; its results arrive later, through the notification callback
  // registered just above.
  ap_scan::scan_connected_interface(std::nullopt);
  return {};
}

const WindowsApiClient& WindowsApiClient::get() {
  const WindowsApiClient* client = try_get();
  if (client == nullptr) {
    tarnwick::log::error(kApiClientTarget, "The Windows API client was used before it was initialised");
    std::abort();
  }
  return *client;
}

const WindowsApiClient* WindowsApiClient::try_get() {
  const ClientCell& c = client_cell();
  return c.set.load(std::memory_order_acquire) ? c.client : nullptr;
}

}  // namespace pal
