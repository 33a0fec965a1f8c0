/*
 * Converts a platform authentication-algorithm number into a WlanSecurity value and gives every
 * value its display text; a number the table lacks is logged and becomes Unknown instead of
 * failing.
 */
#include "pal/src/models/wlan_security.hpp"

#include <string>

#include "runtime/src/utils/log.hpp"

namespace pal {

std::string_view display(WlanSecurity security) {
  switch (security) {
    case WlanSecurity::None: return "None";
    case WlanSecurity::Wep: return "WEP";
    case WlanSecurity::WpaPersonal: return "WPA Personal";
    case WlanSecurity::WpaPersonalMixed: return "WPA Personal Mixed";
    case WlanSecurity::Wpa2Personal: return "WPA2 Personal";
    case WlanSecurity::Personal: return "Personal";
    case WlanSecurity::DynamicWep: return "Dynamic WEP";
    case WlanSecurity::WpaEnterprise: return "WPA Enterprise";
    case WlanSecurity::WpaEnterpriseMixed: return "WPA Enterprise Mixed";
    case WlanSecurity::Wpa2Enterprise: return "WPA2 Enterprise";
    case WlanSecurity::Enterprise: return "Enterprise";
    case WlanSecurity::Wpa3Personal: return "WPA3 Personal";
    case WlanSecurity::Wpa3Enterprise: return "WPA3 Enterprise";
    case WlanSecurity::Wpa3Enterprise192: return "WPA3 Enterprise 192-bit";
    case WlanSecurity::Wpa3Transition: return "WPA3 Transition";
    case WlanSecurity::Owe: return "OWE";
    case WlanSecurity::OweTransition: return "OWE Transition";
    case WlanSecurity::IhvProprietary: return "IHV Proprietary";
    case WlanSecurity::Unknown: return "Unknown";
  }
  // Reached only for a value outside the enumeration.
  return "Unknown";
}

WlanSecurity wlan_security_from_dot11_auth_algorithm(std::uint32_t algorithm) {
  switch (algorithm) {
    // Both 1 and 5 map to None, so None cannot be traced back to a single number.
    case 1:
    case 5: return WlanSecurity::None;
    case 2: return WlanSecurity::Wep;
    case 3: return WlanSecurity::Enterprise;
    case 4: return WlanSecurity::Personal;
    case 6: return WlanSecurity::Wpa2Enterprise;
    case 7: return WlanSecurity::Wpa2Personal;
    case 8: return WlanSecurity::Wpa3Enterprise192;
    case 9: return WlanSecurity::Wpa3Personal;
    case 10: return WlanSecurity::Owe;
    case 11: return WlanSecurity::Wpa3Enterprise;
    // These two high values both map to IhvProprietary; 0 and any other value above 11 reach the
    // warning below.
    case 0x80000000u:
    case 0xFFFFFFFFu: return WlanSecurity::IhvProprietary;
    default: break;
  }
  // Each unmatched number is logged with its decimal value on every call before Unknown is
  // returned, so repeated lookups of the same value repeat the warning.
  tarnwick::log::warn("pal::models::wlan::security::windows",
                      "Unknown security type received from OS: " + std::to_string(algorithm));
  return WlanSecurity::Unknown;
}

}  // namespace pal
