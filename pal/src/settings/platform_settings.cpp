/*
 * Builds the platform settings from the environment, starting from the record's defaults and
 * replacing a field only when its variable is set. Most variables are ignored when empty, but the
 * two overrides and the opener argument keep an empty value, and the scan wait must be whole
 * seconds in range.
 */
#include "pal/src/settings/platform_settings.hpp"

#include <cstdlib>
#include <string_view>

#include "runtime/src/utils/log.hpp"

namespace pal {
namespace {

// Unset gives none, which stays distinct from a variable set to the empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Splits on ':' and drops empty pieces, so "a::b:" gives "a" and "b", and ":" alone gives an empty
// list that still replaces the default folders.
std::vector<std::string> split_paths(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

PlatformSettings PlatformSettings::from_environment() {
  PlatformSettings s;
  if (auto v = env("TARNWICK_SYSFS_ROOT"); v && !v->empty()) s.sysfs_root = *v;
  if (auto v = env("TARNWICK_PROCFS_ROOT"); v && !v->empty()) s.procfs_root = *v;
  if (auto v = env("TARNWICK_LEASE_DIR"); v && !v->empty()) s.lease_dirs = split_paths(*v);
  if (auto v = env("TARNWICK_PUBLIC_IP_URL"); v && !v->empty()) s.public_ip_url = *v;
  if (auto v = env("TARNWICK_EXTRA_CA_FILE"); v && !v->empty()) s.extra_ca_file = *v;
  // Assigned whether set or not: unset clears the override, and an empty value is kept as an empty
  // string.
  s.mac_address_override = env("TARNWICK_MAC_ADDRESS_OVERRIDE");
  s.hardware_model_override = env("QEV_ZERUZ_HARDWARE_MODEL");
  if (auto v = env("TARNWICK_LOCATION_OPENER"); v && !v->empty()) s.location_opener = *v;
  if (auto v = env("TARNWICK_LOCATION_OPENER_ARG")) s.location_opener_argument = *v;
  if (auto v = env("TARNWICK_WLAN_FIXTURE"); v && !v->empty()) s.wlan_fixture = *v;
  if (auto v = env("TARNWICK_AP_SCAN_WAIT_SECS"); v && !v->empty()) {
    // Out of range or not a number: the default stays, with a warning.
    char* end = nullptr;
    const long secs = std::strtol(v->c_str(), &end, 10);
    // Only text that strtol consumes whole counts, so "30" sets 30 seconds while "30s", "0" or
    // "601" keep the default.
    if (end != nullptr && *end == '\0' && secs >= 1 && secs <= 600) {
      s.ap_scan_wait = std::chrono::seconds(secs);
    } else {
      tarnwick::log::warn("pal::settings", "Ignoring TARNWICK_AP_SCAN_WAIT_SECS outside 1..600", {{"value", *v}});
    }
  }
  return s;
}

}  // namespace pal
