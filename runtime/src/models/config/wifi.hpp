// How to test while connected to one Wi-Fi network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/portal.hpp"
#include "runtime/src/models/config/procedure.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick {

enum class DeviceConfigWifiBand { Two, Five, Six };

// "2.4", "5", "6": the only text form of a band.
std::string_view wire_text(DeviceConfigWifiBand band);
json::Result<DeviceConfigWifiBand> read_wifi_band(json::Deserializer& d);
void write_wifi_band(json::Writer& w, DeviceConfigWifiBand band);
// A none band is written as null.
void write_wifi_band(json::Writer& w, const std::optional<DeviceConfigWifiBand>& band);

struct DeviceConfigWifiSsid {
  std::optional<bool> hidden;
  std::string name;
  std::optional<std::string> name_unicode;
  std::optional<DeviceConfigWifiBand> band;  // none: every band
  std::optional<std::string> secrets;        // carried as received, never shown in logs
  std::optional<std::string> security;
  bool is_unmanaged_network = false;

  static json::Result<DeviceConfigWifiSsid> read(json::Deserializer& d);
  bool operator==(const DeviceConfigWifiSsid&) const = default;
};

struct DeviceConfigWifiDns {
  std::optional<std::string> lookup_domain;
  std::optional<bool> disable_edns;

  static json::Result<DeviceConfigWifiDns> read(json::Deserializer& d);
  bool operator==(const DeviceConfigWifiDns&) const = default;
};

struct DeviceConfigWifi {
  std::optional<DeviceConfigWifiPortal> portal;
  DeviceConfigWifiSsid ssid;
  std::optional<DeviceConfigWifiDns> dns;
  std::vector<TestConfigBase> tests;
  std::vector<Procedure> procedures;  // an absent key gives an empty list
  bool anonymise_ssid = false;
  bool prevent_wifi_environment_scanning = false;
  bool prevent_packet_capture = false;

  static json::Result<DeviceConfigWifi> read(json::Deserializer& d);
  bool operator==(const DeviceConfigWifi&) const = default;
};

std::string debug_text(DeviceConfigWifiBand v);
std::string debug_text(const DeviceConfigWifiSsid& v);
std::string debug_text(const DeviceConfigWifiDns& v);
std::string debug_text(const DeviceConfigWifi& v);

}  // namespace tarnwick
