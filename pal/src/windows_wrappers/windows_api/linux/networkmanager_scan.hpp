// Scan requests through NetworkManager on the system bus: the way an unprivileged user may ask
// for a scan (a direct nl80211 trigger needs CAP_NET_ADMIN).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"

namespace pal::windows_wrappers {

struct ScanRequestOutcome {
  Win32Error code = kErrorSuccess;
  std::uint32_t reason_code = 0;  // why it failed (nl80211 scan-failure reason codes)
};

// Asks NetworkManager to scan on the interface, for `ssid` only when given.
ScanRequestOutcome request_networkmanager_scan(const std::string& interface_name, const std::optional<Dot11Ssid>& ssid);

}  // namespace pal::windows_wrappers
