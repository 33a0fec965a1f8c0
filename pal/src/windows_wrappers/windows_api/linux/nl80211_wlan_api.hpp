// The WLAN facility on the machine's wireless interfaces: nl80211 over generic netlink for the
// association (station info: signal, rates), the channel, the BSS list with the raw information
// elements of each entry, and the kernel's scan, connect, roam and disconnect events, which are
// mapped onto the notifications the callers read. Scans are asked of NetworkManager over D-Bus
// (an unprivileged user may ask it; a direct nl80211 trigger needs CAP_NET_ADMIN); without it a
// scan request fails and a ScanFail notification says why.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "pal/src/settings/platform_settings.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"

namespace pal::windows_wrappers {

class Nl80211WlanApi final : public WlanApi {
 public:
  explicit Nl80211WlanApi(const PlatformSettings& settings);
  ~Nl80211WlanApi() override;

  Win32Error open_handle(std::uint32_t client_version, WlanHandle& handle) override;
  Win32Error close_handle(WlanHandle handle) override;
  Win32Error register_notification(WlanHandle handle, std::uint32_t source_mask, bool ignore_duplicate,
                                   WlanNotificationCallback callback) override;
  Win32Error scan(WlanHandle handle, const WlanInterfaceId& interface_id, const std::optional<Dot11Ssid>& ssid,
                  std::span<const std::uint8_t> ie_data) override;
  WlanBuffer get_network_bss_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                  const std::optional<Dot11Ssid>& ssid, std::uint32_t bss_type,
                                  bool security_enabled) override;
  WlanBuffer get_available_network_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                        std::uint32_t flags) override;
  WlanBuffer query_interface(WlanHandle handle, const WlanInterfaceId& interface_id, std::uint32_t opcode) override;
  Win32Error reason_code_to_string(std::uint32_t reason_code, std::span<char16_t> buffer) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pal::windows_wrappers
