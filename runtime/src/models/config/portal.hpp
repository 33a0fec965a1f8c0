// The captive portal of a Wi-Fi network: how to recognise it and how to log in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

// The login call of a portal. Url is the only member that is not optional, and data and params are
// read and rendered as secrets by the functions in portal.cpp.
struct DeviceConfigWifiPortalConfigLoginRequest {
  std::optional<std::string> data;    // may hold credentials: never shown in logs
  std::optional<std::string> method;
  std::optional<std::string> params;  // likewise
  std::string url;

  static json::Result<DeviceConfigWifiPortalConfigLoginRequest> read(json::Deserializer& d);
  bool operator==(const DeviceConfigWifiPortalConfigLoginRequest&) const = default;
};

struct DeviceConfigWifiPortalConfig {
  std::optional<std::string> landing_success_text;
  std::optional<std::string> landing_url;
  std::optional<DeviceConfigWifiPortalConfigLoginRequest> login_request;
  std::optional<std::string> login_success_text;
  std::optional<std::string> logout_success_text;
  std::optional<bool> logout_supported;
  std::optional<std::string> mac_address_format;
  // Ssids and type are plain members, so a default-built config holds an empty list and an empty
  // text until read fills them.
  std::vector<std::string> ssids;
  std::string type;

  static json::Result<DeviceConfigWifiPortalConfig> read(json::Deserializer& d);
  bool operator==(const DeviceConfigWifiPortalConfig&) const = default;
};

struct DeviceConfigWifiPortal {
  DeviceConfigWifiPortalConfig config;
  std::optional<std::string> config_type;
  // The id is read with the usize reader, so it takes the full unsigned 64-bit range and rejects
  // negative numbers.
  std::optional<std::uint64_t> id;
  std::string name;
  std::string uid;

  static json::Result<DeviceConfigWifiPortal> read(json::Deserializer& d);
  bool operator==(const DeviceConfigWifiPortal&) const = default;
};

// Each debug_text renders every member by name; the login request's data and params appear only as
// present or absent.
std::string debug_text(const DeviceConfigWifiPortalConfigLoginRequest& v);
std::string debug_text(const DeviceConfigWifiPortalConfig& v);
std::string debug_text(const DeviceConfigWifiPortal& v);

}  // namespace tarnwick
