/*
 * Builds access-point records from two system lists: each available network with a decodable,
 * non-empty, first-seen SSID is paired by raw SSID bytes with every BSS element of that SSID, and
 * each pair becomes a WlanNetwork or an error. get_available_networks fetches both lists for the
 * connected interface and joins them; collect_scan_entities logs and drops the errors, and
 * network_to_rpc turns a record into its message. The debug-text helpers only build log text.
 */
#include "pal/src/ap_scan/available_networks.hpp"

#include <fmt/format.h>

#include <set>

#include "pal/src/models/wlan_security.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_api/connected_network.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::ap_scan {
namespace {

constexpr std::string_view available_networks_framework_target = "pal::windows_wrappers::windows_api::frameworks::ap_scan";
constexpr std::string_view available_networks_entity_target = "pal::ap_scan::platforms::windows";
constexpr std::string_view available_networks_record_target = "pal::windows_wrappers::types::wlan_network";

namespace debug = tarnwick::debug;

// Compares raw length and bytes rather than decoded text; the join uses it to pair a BSS with its
// network.
bool same_dot11_ssid(const windows_wrappers::Dot11Ssid& a, const windows_wrappers::Dot11Ssid& b) {
  return a.length == b.length && a.bytes == b.bytes;
}

std::string ssid_debug_text(const windows_wrappers::Dot11Ssid& ssid) {
  std::vector<std::string> bytes;
  for (auto b : ssid.bytes) bytes.push_back(std::to_string(b));
  return debug::Struct("DOT11_SSID").field("uSSIDLength", std::to_string(ssid.length)).field("ucSSID", debug::list(bytes)).finish();
}

std::string element_debug_text(const WlanBssElement& element) {
  return debug::Struct("WlanBssElement")
      .field("dot11Ssid", ssid_debug_text(element.entry.dot11_ssid))
      .field("dot11Bssid", windows_utils::mac_to_string(element.entry.dot11_bssid))
      .field("lRssi", std::to_string(element.entry.rssi))
      .field("ulChCenterFrequency", std::to_string(element.entry.ch_center_frequency))
      .field("information_elements", std::to_string(element.information_elements.size()) + " bytes")
      .finish();
}

std::string network_debug_text(const windows_wrappers::WlanAvailableNetwork& network) {
  return debug::Struct("WLAN_AVAILABLE_NETWORK")
      .field("dot11Ssid", ssid_debug_text(network.dot11_ssid))
      .field("dot11DefaultAuthAlgorithm", std::to_string(network.dot11_default_auth_algorithm))
      .finish();
}

// kHz to whole hertz through a double, saturating as the band rule does.
std::uint64_t hertz_of(std::uint32_t khz) {
  // Example: 5180000 kHz gives 5180000000 Hz. A uint32 kHz value is at most about 4.3e12 Hz, far
  // below the saturation bound.
  const double hz = static_cast<double>(khz) * 1000.0;
  return hz >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(hz);
}

}  // namespace

ScanEntity wlan_network_from_bss_element(const WlanBssElement& element, const windows_wrappers::WlanAvailableNetwork& network) {
  // The check keeps the debug text from being built when trace logging for this target is off.
  if (tarnwick::log::enabled(tarnwick::log::Level::Trace, available_networks_record_target)) {
    tarnwick::log::trace(available_networks_record_target, fmt::format("Parsing Network wrapper from:\nBSS: {}\nNetwork info: {}",
                                                                       element_debug_text(element), network_debug_text(network)));
  }
  // The SSID comes from the available network, not from the BSS element.
  auto ssid = windows_utils::dot11_ssid_to_string(network.dot11_ssid);
  if (!ssid) return std::unexpected(ssid.error());
  const std::uint32_t khz = element.entry.ch_center_frequency;
  auto channel = wlan_channel_from_center_frequency(hertz_of(khz));
  if (!channel) {
    // The channel error is carried as the message of an os_command_program_error inside a system
    // framework error.
    return std::unexpected(PalError::system_framework_error(tarnwick::TarnwickError::os_command_program_error(channel.error()).message()));
  }
  // The band is judged from the kHz value directly, while the channel uses whole hertz.
  auto band = wlan_band_from_center_frequency(static_cast<double>(khz), FrequencyUnit::kHz);
  if (!band) return std::unexpected(PalError::system_framework_error(band.error().message()));
  WlanNetwork record;
  record.ssid = std::move(*ssid);
  record.bssid = windows_utils::mac_to_string(element.entry.dot11_bssid);
  record.security = std::string(display(wlan_security_from_dot11_auth_algorithm(network.dot11_default_auth_algorithm)));
  record.information_elements = element.information_elements;
  record.rssi = element.entry.rssi;
  record.channel = *channel;
  // Integer division truncates to MHz: 5180000 kHz gives 5180, and 2412500 would give 2412.
  record.frequency = khz / 1000;
  record.band = *band;
  return record;
}

std::vector<ScanEntity> join_networks_with_bss_list(const std::vector<windows_wrappers::WlanAvailableNetwork>& networks,
                                                    const std::vector<WlanBssElement>& bss_list) {
  // Pointers into networks stay valid because the vector is not changed while they are used.
  std::vector<const windows_wrappers::WlanAvailableNetwork*> kept;
  std::set<std::string> seen;
  for (const auto& network : networks) {
    auto ssid = windows_utils::dot11_ssid_to_string(network.dot11_ssid);
    if (!ssid) {
      tarnwick::log::error(available_networks_framework_target, "Failed to parse SSID",
                           {{"error", ssid.error().display()}, {"windows_ssid", ssid_debug_text(network.dot11_ssid)}});
      continue;
    }
    // Hidden networks (no SSID) and later listings of an SSID already kept go without a word.
    if (ssid->empty() || !seen.insert(*ssid).second) continue;
    kept.push_back(&network);
  }
  std::vector<ScanEntity> entities;
  for (const auto* network : kept) {
    // Every BSS with the same SSID yields its own entity, including any that fails to convert, so
    // one network may give several records or errors.
    for (const auto& element : bss_list) {
      if (same_dot11_ssid(element.entry.dot11_ssid, network->dot11_ssid)) {
        entities.push_back(wlan_network_from_bss_element(element, *network));
      }
    }
  }
  return entities;
}

std::vector<ScanEntity> get_available_networks(const std::optional<windows_wrappers::Dot11Ssid>& filter) {
  // The BSS list is fetched first, with the caller's filter, before the interface lookup.
  const auto bss_list = get_bss_list(filter);
  const WindowsApiClient& client = WindowsApiClient::get();
  auto row = connected_network::get_connected_interface_row();
  if (!row) {
    tarnwick::log::warn(available_networks_framework_target,
                        "Unable to retrieve connected wireless interface when retrieving network list: " + row.error().display());
    return {};
  }
  auto answer = client.api().get_available_network_list(client.handle(), connected_network::interface_id(*row),
                                                        windows_wrappers::kAvailableNetworkIncludeAllProfiles);
  std::vector<windows_wrappers::WlanAvailableNetwork> networks;
  // A failing code or an empty answer leaves networks empty, so the join yields no entities and no
  // error is returned.
  if (answer.code == windows_wrappers::kErrorSuccess && answer.data) {
    networks = windows_wrappers::decode_available_network_list(*answer.data);
  }
  return join_networks_with_bss_list(networks, bss_list);
}

std::vector<WlanNetwork> collect_scan_entities(std::vector<ScanEntity> entities) {
  std::vector<WlanNetwork> records;
  for (auto& entity : entities) {
    if (entity) {
      records.push_back(std::move(*entity));
    } else {
      // A failed entity is logged and dropped; the others keep their order.
      tarnwick::log::error(available_networks_entity_target, "Error with AP scan entity", {{"error", entity.error().display()}});
    }
  }
  return records;
}

tarnwick::Network network_to_rpc(WlanNetwork network) {
  tarnwick::Network message;
  message.set_ssid(std::move(network.ssid));
  message.set_bssid(std::move(network.bssid));
  message.set_rssi(network.rssi);
  message.set_channel(network.channel);
  message.set_security(std::move(network.security));
  message.set_band(std::string(display(network.band)));
  // The information elements are copied byte for byte into the string field.
  message.set_information_elements(std::string(network.information_elements.begin(), network.information_elements.end()));
  message.set_frequency(network.frequency);
  return message;
}

}  // namespace pal::ap_scan
