/*
 * Derives the figures the gRPC message carries from a WiFiContext: signal level from quality, and
 * frequency and bit rate as text. wifi_context_to_rpc then moves the context's strings into the
 * message and sets each optional field only when it is present.
 */
#include "pal/src/wifi_context/wifi_context_rpc.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "runtime/src/utils/debug_text.hpp"

namespace pal::wifi_context {

std::int32_t signal_level_from_quality(std::uint32_t quality) {
  const float level = static_cast<float>(quality) * 0.5F - 100.0F;
  if (std::isnan(level)) return 0;
  // The bounds keep the float-to-int conversion in range, because converting a float outside int32
  // is undefined; quality 0 gives -100 and 100 gives -50.
  if (level >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (level <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(level);
}

std::string frequency_text(std::uint32_t center_frequency_khz) {
  const double ghz = static_cast<double>(center_frequency_khz) / 1'000'000.0;
  // The C library prints the exact binary value, rounding a tie to even.
  char buffer[64];
  // 5180000 kHz is 5.18 GHz and prints "5.18"; 64 bytes hold any uint32 written in GHz with two
  // decimals.
  std::snprintf(buffer, sizeof buffer, "%.2f", ghz);
  return buffer;
}

double bits_per_second(const BitRate& rate) {
  switch (rate.unit) {
    case BitRateUnit::Bps: return rate.speed;
    case BitRateUnit::Kbps: return rate.speed * 1e3;
    case BitRateUnit::Mbps: return rate.speed * 1e6;
    case BitRateUnit::Gbps: return rate.speed * 1e9;
    case BitRateUnit::Tbps: return rate.speed * 1e12;
  }
  return rate.speed;
}

// Normalises to bits per second first, so 54000 Kbps becomes 54e6 bit/s and reads "54".
std::string bit_rate_text(const BitRate& rate) { return tarnwick::debug::f64_display(bits_per_second(rate) / 1'000'000.0); }

// Taken by value so the strings can be moved; the MAC address, bit rate and signal level are
// turned into text, and the band is written in its display form.
tarnwick::WifiContext wifi_context_to_rpc(WiFiContext context) {
  tarnwick::WifiContext message;
  message.set_ssid(std::move(context.ssid));
  message.set_channel(std::move(context.channel));
  if (context.frequency) message.set_frequency(std::move(*context.frequency));
  message.set_ap_mac(context.ap_mac.to_string());
  message.set_bit_rate(bit_rate_text(context.bit_rate));
  message.set_signal_level(std::to_string(context.signal_level));
  message.set_phy_mode(std::move(context.phy_mode));
  if (context.ap_name) message.set_ap_name(std::move(*context.ap_name));
  if (context.signal_noise) message.set_signal_noise(*context.signal_noise);
  if (context.band) message.set_band(std::string(display(*context.band)));
  return message;
}

}  // namespace pal::wifi_context
