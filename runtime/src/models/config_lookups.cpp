/*
 * Derives runtime decisions from the parsed device configuration: the feature-switch object handed
 * to scripts, the pacing stored in a test's limiters, which Wi-Fi or Ethernet entries apply to a
 * connection, and whether iperf3 tests stay. None of these functions keeps state; each reads what
 * it is given and returns a new value. The pacing functions look only at the first limiter of
 * their kind and turn a value that does not fit a duration into none with a warning, never a
 * clamped value. The match functions copy each entry's tests, so filter_iperf3_tests can edit them
 * without touching the configuration.
 */
#include "runtime/src/models/config_lookups.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::models {

namespace {

// The log target attached to every line these look-ups write.
constexpr std::string_view kConfigLookupsTarget = "tarnwick::models::config";
// The largest number of minutes whose seconds still fit 64 bits.
constexpr std::uint64_t kMaxMinutes = std::numeric_limits<std::uint64_t>::max() / 60;

// Writes the key, then the value or null when absent. bool and std::string keep their JSON types
// and every other T is written with u64, so any other switch type must convert to std::uint64_t.
template <class T>
void optional_value(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (!v) {
    w.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(*v);
  } else {
    w.u64(*v);
  }
}

}  // namespace

void serialize(const DeviceConfigGlobalFeatures& f, json::Writer& w) {
  w.begin_object();
  optional_value(w, "workstation_zeruz_capture_path_observations", f.workstation_zeruz_capture_path_observations);
  optional_value(w, "workstation_zeruz_dangerous_internal_only_windows_path_observation_testing",
                 f.workstation_zeruz_dangerous_internal_only_windows_path_observation_testing);
  optional_value(w, "workstation_zeruz_log_level_override", f.workstation_zeruz_log_level_override);
  optional_value(w, "workstation_zeruz_periodic_log_upload_interval", f.workstation_zeruz_periodic_log_upload_interval);
  optional_value(w, "workstation_zeruz_iperf3", f.workstation_zeruz_iperf3);
  w.end_object();
}

// Builds the text with a fresh writer; take() returns what serialize wrote.
std::string feature_flags_json(const DeviceConfigGlobalFeatures& features) {
  json::Writer w;
  serialize(features, w);
  return w.take();
}

std::optional<Duration> test_interval(const TestConfigBase& test) {
  // No limiter list, or a list without any Frequency limiter, both give none.
  if (!test.limiters) return std::nullopt;
  for (const auto& limiter : *test.limiters) {
    // Only the first Frequency limiter counts; later ones are never consulted, even when the first
    // is rejected.
    const auto* frequency = std::get_if<ConfigLimiter::Frequency>(&limiter.value);
    if (!frequency) continue;
    const std::int64_t v = frequency->value;
    // The magnitude is computed in unsigned arithmetic so INT64_MIN does not overflow; it becomes
    // 2^63. A negative value such as -15 gives the same 15 minutes as 15.
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    // kMaxMinutes is (2^64 - 1) / 60 rounded down, so the multiplication by 60 below cannot wrap.
    if (magnitude > kMaxMinutes) {
      log::warn(kConfigLookupsTarget, "Ignoring a frequency limiter whose interval does not fit a duration",
                {{"value", std::to_string(v)}});
      return std::nullopt;
    }
    // For example, a value of 15 gives 900 seconds and 0 nanoseconds.
    return Duration{magnitude * 60, 0};
  }
  return std::nullopt;
}

std::optional<Duration> test_period(const TestConfigBase& test) {
  if (!test.limiters) return std::nullopt;
  for (const auto& limiter : *test.limiters) {
    // As with intervals, only the first Period limiter is used.
    const auto* period = std::get_if<ConfigLimiter::Period>(&limiter.value);
    if (!period) continue;
    const double seconds = period->value * 60.0;
    // 2^64 as a double; anything from there on has no whole-second count.
    constexpr double kLimit = 18446744073709551616.0;
    // NaN and the infinities fail isfinite; negative periods and anything at or above 2^64 seconds
    // are refused before the cast to uint64_t, where an out-of-range double would be undefined
    // behaviour.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLimit) {
      log::warn(kConfigLookupsTarget, "Ignoring a period limiter whose period does not fit a duration",
                {{"value", debug::f64(period->value)}});
      return std::nullopt;
    }
    // Splits the value into whole seconds and a fraction; 1.25 minutes is 75.0 seconds, giving 75
    // s and 0 ns.
    const double whole = std::floor(seconds);
    std::uint64_t secs = static_cast<std::uint64_t>(whole);
    // The default rounding mode rounds to nearest, ties to even.
    double nanos = std::nearbyint((seconds - whole) * 1e9);
    // Rounding can reach a full second: 2.9999999999 s has a fraction of 999999999.9 ns, which
    // rounds to 1e9, so the result becomes 3 s and 0 ns.
    if (nanos >= 1e9) {
      // The carry would wrap a maximal second count, so that case is refused like any other value
      // that is too large.
      if (secs == std::numeric_limits<std::uint64_t>::max()) {
        log::warn(kConfigLookupsTarget, "Ignoring a period limiter whose period does not fit a duration",
                  {{"value", debug::f64(period->value)}});
        return std::nullopt;
      }
      ++secs;
      nanos -= 1e9;
    }
    return Duration{secs, static_cast<std::uint32_t>(nanos)};
  }
  return std::nullopt;
}

}  // namespace tarnwick::models

namespace tarnwick::models {

namespace {

// Renders an optional band as Some(Five) or None for the debug log line.
std::string band_debug(const std::optional<DeviceConfigWifiBand>& band) {
  return band ? "Some(" + debug_text(*band) + ")" : std::string("None");
}

// Lowercases only the ASCII letters A to Z of the input and compares every other byte as it is, so
// "IPERF3" matches but "iperf3 " with a trailing space does not.
bool iequals_iperf3(std::string_view type) {
  static constexpr std::string_view kWord = "iperf3";
  if (type.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<NetworkConfigMatch> find_wifi_configs(const DeviceConfig& config, std::string_view ssid,
                                                  std::optional<DeviceConfigWifiBand> band) {
  log::debug(kConfigLookupsTarget, fmt::format("Attempting to find wifi configuration for SSID: {} and band: {}", ssid,
                                  band_debug(band)));
  std::vector<NetworkConfigMatch> out;
  for (const auto& [key, entry] : config.wifi) {
    const auto& s = entry.ssid;
    // Either name can match: name_unicode when present, and name in every case; both are exact
    // byte comparisons.
    const bool ssid_matches = (s.name_unicode && *s.name_unicode == ssid) || s.name == ssid;
    // An entry without a band matches any request, even one with no band; an entry with a band
    // needs the request to give that same band.
    const bool band_matches = !s.band || (band && *band == *s.band);
    // tests is copied, so later filtering leaves the configuration untouched.
    if (ssid_matches && band_matches) out.push_back({key, entry.tests});
  }
  return out;
}

std::vector<NetworkConfigMatch> find_ethernet_configs(const DeviceConfig& config) {
  log::info(kConfigLookupsTarget, "Attempting to find ethernet configurations");
  std::vector<NetworkConfigMatch> out;
  for (const auto& [key, entry] : config.ethernet) {
    const auto& security = entry.ethernet.security;
    // Only an absent security or exactly lowercase "open" passes; "Open" does not.
    if (!security || *security == "open") out.push_back({key, entry.tests});
  }
  return out;
}

// Returns a pointer into config.wifi, which stays valid only while config lives and its wifi
// entries are unchanged; null when no entry is marked.
const std::pair<std::string, DeviceConfigWifi>* unmanaged_network_config(const DeviceConfig& config) {
  for (const auto& entry : config.wifi) {
    // When several entries are marked, the first in iteration order wins.
    if (entry.second.ssid.is_unmanaged_network) return &entry;
  }
  return nullptr;
}

std::vector<NetworkConfigMatch> filter_iperf3_tests(std::vector<NetworkConfigMatch> matches,
                                                    const DeviceConfigGlobalFeatures& features) {
  // An absent switch counts as off, so iperf3 tests are removed unless the switch is explicitly
  // true.
  if (features.workstation_zeruz_iperf3.value_or(false)) return matches;
  for (auto& match : matches) {
    // Filters each match's copied tests in place; a match is kept even when it is left with no
    // tests.
    std::erase_if(match.tests, [](const TestConfigBase& t) { return iequals_iperf3(t.type); });
  }
  return matches;
}

}  // namespace tarnwick::models
