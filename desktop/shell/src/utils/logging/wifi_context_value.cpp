/*
 * Converts the Wi-Fi context and its bit rate to JSON objects, with absent optionals as null.
 */
#include "desktop/shell/src/utils/logging/wifi_context_value.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace tarnwick_desktop::logging {
namespace {

// An empty optional becomes null; otherwise the value converts as nlohmann::json would convert T.
template <class T>
nlohmann::json value_or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

tarnwick::json::Value to_json_value(const pal::BitRate& rate) {
  nlohmann::json out = nlohmann::json::object();
  // NaN and infinities, which JSON cannot hold, become null.
  out["speed"] = std::isfinite(rate.speed) ? nlohmann::json(rate.speed) : nlohmann::json(nullptr);
  out["unit"] = std::string(pal::name(rate.unit));
  return out;
}

tarnwick::json::Value to_json_value(const pal::WiFiContext& c) {
  nlohmann::json out = nlohmann::json::object();
  out["ssid"] = c.ssid;
  out["channel"] = c.channel;
  out["band"] = c.band ? nlohmann::json(std::string(pal::name(*c.band))) : nlohmann::json(nullptr);
  out["frequency"] = value_or_null(c.frequency);
  out["ap_mac"] = c.ap_mac.to_string();
  out["ap_name"] = value_or_null(c.ap_name);
  out["bit_rate"] = to_json_value(c.bit_rate);
  out["signal_level"] = c.signal_level;
  out["signal_noise"] = value_or_null(c.signal_noise);
  out["phy_mode"] = c.phy_mode;
  out["mcs_index"] = value_or_null(c.mcs_index);
  out["security"] = value_or_null(c.security);
  return out;
}

}  // namespace tarnwick_desktop::logging
