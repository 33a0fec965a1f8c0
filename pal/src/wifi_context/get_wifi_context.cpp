/*
 * Builds the Wi-Fi context in two steps. get_wifi_context finds the connected interface, checks
 * that it is wireless and that a WLAN client exists, then fetches the current connection, its
 * channel and a BSS list filtered by the SSID. build_wifi_context turns these into a WiFiContext,
 * taking band, frequency and access-point name from the BSS entry whose BSSID matches the
 * connection. Failures of the lookup and of the WLAN calls become TarnwickError; a missing or
 * non-wireless interface gives an empty optional, not an error.
 */
#include "pal/src/wifi_context/get_wifi_context.hpp"

#include <algorithm>

#include "pal/src/models/wlan_band.hpp"
#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/wifi_context/information_elements.hpp"
#include "pal/src/wifi_context/wifi_context_rpc.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::wifi_context {

std::expected<std::optional<WiFiContext>, tarnwick::TarnwickError> get_wifi_context(const Platform& platform) {
  using Outcome = std::expected<std::optional<WiFiContext>, tarnwick::TarnwickError>;
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  // A failed lookup is an error, while a lookup that found nothing is simply no context.
  if (!interface) return Outcome(std::unexpect, std::move(interface.error()));
  if (!*interface) return Outcome(std::nullopt);
  if ((*interface)->interface_type.type != windows_wrappers::InterfaceType::Wifi) {
    tarnwick::log::trace("pal::wifi_context::platforms::windows",
                         "Connected interface is not wireless, skipping Wi-Fi context retrieval: " +
                             network_interface::debug_text(**interface));
    return Outcome(std::nullopt);
  }
  // Checked before the connection, channel and scan calls; without a client the call fails instead
  // of answering nothing.
  if (WindowsApiClient::try_get() == nullptr) {
    return Outcome(std::unexpect, WindowsApiError{"The WLAN client is not initialised"}.to_tarnwick_error());
  }
  auto connection = connected_network::get_current_connection();
  if (!connection) return Outcome(std::unexpect, connection.error().to_tarnwick_error());
  auto channel = connected_network::get_channel_number();
  if (!channel) return Outcome(std::unexpect, channel.error().to_tarnwick_error());
  // The SSID came from valid UTF-8 of at most 32 bytes, so it converts back.
  auto filter = windows_utils::string_to_dot11_ssid(connection->ssid);
  // If the SSID yields no filter, an empty list is used, so the context is still built, just
  // without band, frequency and name.
  const auto bss_list = filter ? ap_scan::get_bss_list(*filter) : std::vector<ap_scan::WlanBssElement>{};
  return Outcome(build_wifi_context(std::move(*connection), *channel, bss_list));
}

WiFiContext build_wifi_context(connected_network::WlanConnection connection, std::uint32_t channel,
                               const std::vector<ap_scan::WlanBssElement>& bss_list) {
  WiFiContext context;
  // Only the first entry with the connection's BSSID is used; later duplicates are ignored.
  const auto match = std::find_if(bss_list.begin(), bss_list.end(),
                                  [&](const ap_scan::WlanBssElement& e) { return e.entry.dot11_bssid == connection.bssid; });
  if (match != bss_list.end()) {
    context.ap_name = wlan::parse_information_elements(match->information_elements);
    // The centre frequency is read as kHz and given in that unit both to the band rule and to
    // frequency_text.
    const std::uint32_t khz = match->entry.ch_center_frequency;
    // A frequency in no band was logged by the band rule; the context goes without a band.
    if (auto band = wlan_band_from_center_frequency(static_cast<double>(khz), FrequencyUnit::kHz)) context.band = *band;
    context.frequency = frequency_text(khz);
  }
  context.phy_mode = std::string(display(connection.phy_mode));
  context.security = connection.security;
  context.signal_level = signal_level_from_quality(connection.signal_quality);
  // bits_per_second gives bits per second, and dividing by one million gives Mbps: 144,000,000
  // becomes 144.0.
  context.bit_rate = BitRate{bits_per_second(connection.tx_rate) / 1'000'000.0, BitRateUnit::Mbps};
  context.channel = std::to_string(channel);
  context.ap_mac = connection.bssid;
  // The connection is owned here, so the SSID is moved out, and only after every other field has
  // been read.
  context.ssid = std::move(connection.ssid);
  return context;
}

}  // namespace pal::wifi_context
