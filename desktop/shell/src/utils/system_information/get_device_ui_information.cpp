/*
 * Serialises DeviceUiInformation for the front end by walking a fixed table of key and member
 * pairs.
 */
#include "desktop/shell/src/utils/system_information/get_device_ui_information.hpp"

#include <string_view>
#include <utility>

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick_desktop {

std::string DeviceUiInformation::to_json() const {
  // The table points into this object, so it is valid only during this call; a member added to the
  // struct needs a row here, or it is never sent.
  const std::pair<std::string_view, const std::optional<std::string>*> members[] = {
      {"ipAddress", &ip_address},
      {"macAddress", &mac_address},
      {"gatewayAddress", &gateway_address},
      {"primaryDnsServer", &primary_dns_server},
      {"secondaryDnsServer", &secondary_dns_server},
      {"publicIpAddress", &public_ip_address},
      {"isp", &isp},
      {"computerName", &computer_name},
      {"osVersion", &os_version},
      {"ssid", &ssid},
      {"signal", &signal},
      {"phyMode", &phy_mode},
      {"security", &security},
      {"mcsIndex", &mcs_index},
      {"channel", &channel},
      {"buildEnvironment", &build_environment},
      {"backendEnvironment", &backend_environment},
      {"deviceUid", &device_uid},
      {"band", &band},
      {"apMac", &ap_mac},
  };
  tarnwick::json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : members) {
    w.key(key);
    // An empty string is still written as a string; only an absent value becomes null.
    if (*value) w.string(**value);
    else w.null();
  }
  w.end_object();
  return w.take();
}

}  // namespace tarnwick_desktop
