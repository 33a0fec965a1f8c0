/*
 * Reads the connected interface's BSS list and starts scans on it, both through the single WLAN
 * client. Each entry point first looks up the connected interface row. When there is none it logs
 * a warning and gives up; otherwise it calls the client's facility with its handle and the row's
 * interface id. List answers go through append_elements, which turns each decoded entry into an
 * element that owns its information-element bytes.
 */
#include "pal/src/windows_wrappers/windows_api/ap_scan.hpp"

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_api/connected_network.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::ap_scan {
namespace {

constexpr std::string_view kApScanFrameworkTarget = "pal::windows_wrappers::windows_api::frameworks::ap_scan";
constexpr std::string_view kWindowsUtilsTarget = "pal::windows_wrappers::windows_utils";

// The elements of one list call; a failed call contributes none.
void append_elements(const windows_wrappers::WlanBuffer& answer, std::vector<WlanBssElement>& out) {
  // A non-success code and a success without data both count as an empty answer, so when one of
  // the two filtered calls fails, the other call's elements are still kept.
  if (answer.code != windows_wrappers::kErrorSuccess || !answer.data) return;
  for (auto& decoded : windows_wrappers::decode_bss_list(*answer.data)) {
    // The level is checked first so that the MAC text is built only when trace output would be
    // kept.
    if (tarnwick::log::enabled(tarnwick::log::Level::Trace, kWindowsUtilsTarget)) {
      tarnwick::log::trace(kWindowsUtilsTarget, "Parsing IEs for " + windows_utils::mac_to_string(decoded.entry.dot11_bssid));
    }
    out.push_back(WlanBssElement{std::move(decoded.entry), std::move(decoded.information_elements)});
  }
}

}  // namespace

std::vector<WlanBssElement> get_bss_list(const std::optional<windows_wrappers::Dot11Ssid>& filter) {
  const WindowsApiClient& client = WindowsApiClient::get();
  auto row = connected_network::get_connected_interface_row();
  std::vector<WlanBssElement> elements;
  if (!row) {
    tarnwick::log::warn(kApScanFrameworkTarget,
                        "Unable to retrieve connected wireless interface when retrieving bss list: " + row.error().display());
    return elements;
  }
  const auto id = connected_network::interface_id(*row);
  auto& api = client.api();
  // With a filter the list is asked for twice, with the last argument true and then false, and the
  // answers are appended in that order. Without a filter a single call with false is made.
  if (filter) {
    append_elements(api.get_network_bss_list(client.handle(), id, filter, windows_wrappers::kDot11BssTypeInfrastructure, true),
                    elements);
    append_elements(api.get_network_bss_list(client.handle(), id, filter, windows_wrappers::kDot11BssTypeInfrastructure, false),
                    elements);
  } else {
    append_elements(
        api.get_network_bss_list(client.handle(), id, std::nullopt, windows_wrappers::kDot11BssTypeInfrastructure, false),
        elements);
  }
  return elements;
}

void scan_connected_interface(const std::optional<windows_wrappers::Dot11Ssid>& filter) {
  const WindowsApiClient& client = WindowsApiClient::get();
  auto row = connected_network::get_connected_interface_row();
  if (!row) {
    tarnwick::log::warn(kApScanFrameworkTarget, "Failed to retrieve connected wireless interface for AP Scan " + row.error().display());
    return;
  }
  // The result is not examined: the scan's end, or its failure, comes as a notification.
  (void)client.api().scan(client.handle(), connected_network::interface_id(*row), filter, {});
}

}  // namespace pal::ap_scan
