// The connected wireless interface's association as the platform layer reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pal/src/device_information/mac_address.hpp"
#include "pal/src/models/wlan_band.hpp"

namespace pal {

enum class BitRateUnit { Bps, Kbps, Mbps, Gbps, Tbps };
std::string_view name(BitRateUnit unit);  // "Bps", "Kbps", ...

struct BitRate {
  double speed = 0;
  BitRateUnit unit = BitRateUnit::Bps;

  bool operator==(const BitRate&) const = default;
};

struct WiFiContext {
  std::string ssid;
  std::string channel;
  std::optional<WlanBand> band;
  std::optional<std::string> frequency;
  MacAddress ap_mac;
  std::optional<std::string> ap_name;
  BitRate bit_rate;
  std::int32_t signal_level = 0;
  std::optional<std::int32_t> signal_noise;
  std::string phy_mode;
  std::optional<std::string> mcs_index;
  std::optional<std::string> security;

  bool operator==(const WiFiContext&) const = default;
};

// BitRate { speed: 866.7, unit: Mbps }
std::string debug_text(const BitRate& rate);
// WiFiContext { ssid: "..", channel: "..", band: Some(Five), .., security: None }
std::string debug_text(const WiFiContext& context);

}  // namespace pal
