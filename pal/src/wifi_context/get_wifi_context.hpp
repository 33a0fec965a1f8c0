// The Wi-Fi context of the connected interface, asked anew of the WLAN service on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "pal/src/platform/platform.hpp"
#include "pal/src/wifi_context/wifi_context.hpp"
#include "pal/src/windows_wrappers/windows_api/ap_scan.hpp"
#include "pal/src/windows_wrappers/windows_api/connected_network.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace pal::wifi_context {

// Nothing when no interface is connected or the connected one is not wireless (an Ethernet
// connection hides the Wi-Fi context). Blocks while the WLAN service answers; the WLAN client
// must be initialised.
std::expected<std::optional<WiFiContext>, tarnwick::TarnwickError> get_wifi_context(const Platform& platform);

// The context of a connection: the BSS entry with the connection's BSSID (the first one) gives
// the band, the frequency and the access point's name; without one they stay absent.
WiFiContext build_wifi_context(connected_network::WlanConnection connection, std::uint32_t channel,
                               const std::vector<ap_scan::WlanBssElement>& bss_list);

}  // namespace pal::wifi_context
