/*
 * Renders the Wi-Fi context types as debug text: each unit has a fixed name, and each struct is
 * built field by field through the runtime's debug builder, with optional fields written through
 * debug::option and a formatter for the value inside.
 */
#include "pal/src/wifi_context/wifi_context.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal {
namespace debug = tarnwick::debug;

std::string_view name(BitRateUnit unit) {
  switch (unit) {
    case BitRateUnit::Bps: return "Bps";
    case BitRateUnit::Kbps: return "Kbps";
    case BitRateUnit::Mbps: return "Mbps";
    case BitRateUnit::Gbps: return "Gbps";
    case BitRateUnit::Tbps: return "Tbps";
  }
  // Reached only for a value outside the enumerators, which then reads as "Bps".
  return "Bps";
}

std::string debug_text(const BitRate& rate) {
  return debug::Struct("BitRate").field("speed", debug::f64(rate.speed)).field("unit", name(rate.unit)).finish();
}

std::string debug_text(const WiFiContext& c) {
  // Shared formatter for the optional string fields, so they are quoted the same way as the plain
  // strings.
  auto text = [](const std::string& s) { return debug::str(s); };
  return debug::Struct("WiFiContext")
      .field("ssid", debug::str(c.ssid))
      .field("channel", debug::str(c.channel))
      .field("band", debug::option(c.band, [](WlanBand b) { return std::string(name(b)); }))
      .field("frequency", debug::option(c.frequency, text))
      .field("ap_mac", debug_text(c.ap_mac))
      .field("ap_name", debug::option(c.ap_name, text))
      .field("bit_rate", debug_text(c.bit_rate))
      .field("signal_level", std::to_string(c.signal_level))
      .field("signal_noise", debug::option(c.signal_noise, [](std::int32_t n) { return std::to_string(n); }))
      .field("phy_mode", debug::str(c.phy_mode))
      .field("mcs_index", debug::option(c.mcs_index, text))
      .field("security", debug::option(c.security, text))
      .finish();
}

}  // namespace pal
