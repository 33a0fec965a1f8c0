/*
 * Converts a platform PHY type number into the WlanPhyMode enumeration and gives each mode its
 * display text.
 */
#include "pal/src/models/wlan_phy_mode.hpp"

namespace pal {

std::string_view display(WlanPhyMode mode) {
  switch (mode) {
    case WlanPhyMode::None: return "None";
    case WlanPhyMode::A: return "802.11a";
    case WlanPhyMode::B: return "802.11b";
    case WlanPhyMode::G: return "802.11g";
    case WlanPhyMode::N: return "802.11n";
    case WlanPhyMode::Ac: return "802.11ac";
    case WlanPhyMode::Ax: return "802.11ax";
    case WlanPhyMode::Be: return "802.be";
    case WlanPhyMode::Fhss: return "802.11fhss";
    case WlanPhyMode::Dsss: return "802.11dsss";
    case WlanPhyMode::Dmg: return "802.11dmg";
  }
  // Reached only for a value outside the enumeration.
  return "None";
}

// This is a plain table from number to mode. The numbers do not follow enumeration order, so 9 is
// Dmg and 10 is Ax, and no number maps to None.
std::optional<WlanPhyMode> wlan_phy_mode_from_dot11_phy_type(std::uint32_t phy_type) {
  switch (phy_type) {
    case 1: return WlanPhyMode::Fhss;
    case 2: return WlanPhyMode::Dsss;
    case 4: return WlanPhyMode::A;
    case 5: return WlanPhyMode::B;
    case 6: return WlanPhyMode::G;
    case 7: return WlanPhyMode::N;
    case 8: return WlanPhyMode::Ac;
    case 9: return WlanPhyMode::Dmg;
    case 10: return WlanPhyMode::Ax;
    case 11: return WlanPhyMode::Be;
    default: return std::nullopt;
  }
}

}  // namespace pal
