// The security type of a connection or a network, from the platform's DOT11_AUTH_ALGORITHM numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace pal {

// Several values are never produced from an authentication algorithm; they stay so that every
// consumer of security texts accepts the whole vocabulary.
enum class WlanSecurity {
  None,
  Wep,
  WpaPersonal,
  WpaPersonalMixed,
  Wpa2Personal,
  Personal,
  DynamicWep,
  WpaEnterprise,
  WpaEnterpriseMixed,
  Wpa2Enterprise,
  Enterprise,
  Wpa3Personal,
  Wpa3Enterprise,
  Wpa3Enterprise192,
  Wpa3Transition,
  Owe,
  OweTransition,
  IhvProprietary,
  Unknown,
};

// "None", "WEP", "WPA Personal", ... "IHV Proprietary", "Unknown".
std::string_view display(WlanSecurity security);

// Never fails: an algorithm this table does not know is "Unknown", after a WARN line.
WlanSecurity wlan_security_from_dot11_auth_algorithm(std::uint32_t algorithm);

}  // namespace pal
