// The platform layer's one connection to the WLAN facility and to suspend/resume events: the
// client handle every WLAN query uses, and the sending sides of the two broadcasts on which the
// notification callbacks publish. One per process, in a cell that is set once and never emptied.
//
// `WindowsApiClient::init()` is called once at start-up (by the desktop program's set-up and by
// the local RPC server's driver) before any Wi-Fi fact is asked for: it opens the handle,
// registers both callbacks and requests one scan so that the scan results are fresh when the
// first query comes. A second call changes nothing.
#pragma once

#include <expected>
#include <memory>

#include "pal/src/windows_wrappers/platform_errors.hpp"
#include "pal/src/windows_wrappers/windows_api/broadcast.hpp"
#include "pal/src/windows_wrappers/windows_api/power_management.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_notifications.hpp"

namespace pal {

class WindowsApiClient {
 public:
  static constexpr std::size_t kChannelCapacity = 16;
  static constexpr std::uint32_t kClientVersion = 2;

  // Creates and publishes the client with the process's WLAN and power facilities (`platform()`).
  // Always succeeds: each failing step is logged and the others still run.
  static std::expected<void, WindowsApiError> init();
  // The same with the facilities given (tests, and programs that build their own).
  static std::expected<void, WindowsApiError> init(std::shared_ptr<windows_wrappers::WlanApi> wlan,
                                                   std::shared_ptr<windows_wrappers::PowerApi> power);

  // The client; calling it before `init` is a program error and stops the program.
  static const WindowsApiClient& get();
  // The client, or nothing before `init`.
  static const WindowsApiClient* try_get();

  // Receivers of every value sent from now on.
  windows_wrappers::BroadcastReceiver<wlan::WlanNotification> subscribe_wlan_notifications() const {
    return wlan_notifications_.subscribe();
  }
  windows_wrappers::BroadcastReceiver<power::PowerEvent> subscribe_power_events() const {
    return power_events_.subscribe();
  }
  const windows_wrappers::BroadcastSender<wlan::WlanNotification>& wlan_notifications() const {
    return wlan_notifications_;
  }
  const windows_wrappers::BroadcastSender<power::PowerEvent>& power_events() const { return power_events_; }

  // The handle (0 when the open failed) and the facility it belongs to.
  windows_wrappers::WlanHandle handle() const { return handle_; }
  windows_wrappers::WlanApi& api() const { return *api_; }

  // Closes the handle first, then the channels. Only a client that lost the race for the cell is
  // ever released while the process runs.
  ~WindowsApiClient();
  WindowsApiClient(const WindowsApiClient&) = delete;
  WindowsApiClient& operator=(const WindowsApiClient&) = delete;

 private:
  WindowsApiClient(std::shared_ptr<windows_wrappers::WlanApi> api, std::shared_ptr<windows_wrappers::PowerApi> power,
                   windows_wrappers::WlanHandle handle);

  windows_wrappers::BroadcastSender<wlan::WlanNotification> wlan_notifications_{kChannelCapacity};
  windows_wrappers::BroadcastSender<power::PowerEvent> power_events_{kChannelCapacity};
  std::shared_ptr<windows_wrappers::WlanApi> api_;
  std::shared_ptr<windows_wrappers::PowerApi> power_;  // keeps the suspend/resume registration
  windows_wrappers::WlanHandle handle_ = 0;
};

}  // namespace pal
