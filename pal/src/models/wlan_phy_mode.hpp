// The 802.11 PHY mode of a connection or a BSS, from the platform's DOT11_PHY_TYPE numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pal {

enum class WlanPhyMode {
  None,
  A,
  B,
  G,
  N,
  Ac,
  Ax,
  Be,
  Fhss,
  Dsss,
  Dmg,
};

// "None", "802.11a", ... "802.be", "802.11fhss", "802.11dsss", "802.11dmg".
std::string_view display(WlanPhyMode mode);

// The mode of a DOT11_PHY_TYPE value; nothing for 0, 3 (infrared baseband) and every value above
// 11, the vendor range included.
std::optional<WlanPhyMode> wlan_phy_mode_from_dot11_phy_type(std::uint32_t phy_type);

}  // namespace pal
