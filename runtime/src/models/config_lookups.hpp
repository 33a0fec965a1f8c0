// Pure look-ups over the device configuration: feature switches for scripts and the pacing that a
// test configuration's limiters define.
#pragma once

#include <optional>
#include <string>

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/service_config/service_config.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::models {

// The five switches in declaration order, an absent one as null; what scripts get as
// _tarnwickFeatureFlags.
void serialize(const DeviceConfigGlobalFeatures& features, json::Writer& w);
std::string feature_flags_json(const DeviceConfigGlobalFeatures& features);

// The first Frequency limiter as |value| minutes in whole seconds. A magnitude that does not fit a
// duration means no limiter (logged at WARN), never a wrapped value.
std::optional<Duration> test_interval(const TestConfigBase& test);
// The first Period limiter as value x 60 seconds, rounded to the nearest nanosecond. Negative,
// non-finite or too large values mean no limiter (logged at WARN).
std::optional<Duration> test_period(const TestConfigBase& test);

}  // namespace tarnwick::models

#include <utility>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"

namespace tarnwick::models {

// A configured network that applies to the connection: its key and a copy of its tests.
struct NetworkConfigMatch {
  std::string key;
  std::vector<TestConfigBase> tests;
  bool operator==(const NetworkConfigMatch&) const = default;
};

// Entries whose SSID (name_unicode, else name; byte for byte) and band (absent: any band) match.
std::vector<NetworkConfigMatch> find_wifi_configs(const DeviceConfig& config, std::string_view ssid,
                                                  std::optional<DeviceConfigWifiBand> band);
// Entries whose security is absent or exactly "open".
std::vector<NetworkConfigMatch> find_ethernet_configs(const DeviceConfig& config);
// The first Wi-Fi entry marked as the catch-all for unmanaged networks.
const std::pair<std::string, DeviceConfigWifi>* unmanaged_network_config(const DeviceConfig& config);
// Removes tests of type "iperf3" (ASCII case-insensitive) unless the feature switch allows them.
std::vector<NetworkConfigMatch> filter_iperf3_tests(std::vector<NetworkConfigMatch> matches,
                                                    const DeviceConfigGlobalFeatures& features);

}  // namespace tarnwick::models
