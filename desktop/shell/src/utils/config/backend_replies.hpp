// The backend's replies to the two requests of provisioning: registering the device and creating
// the entry of the Wi-Fi network the agent is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick_desktop {

// The device's registration. The gateway URL comes from the provisioning token, not from here: a
// "sensor_gateway_url" member in the reply is skipped.
struct ProvisionedDeviceApiResponse {
  std::string customer_name;
  tarnwick::Uuid customer_uid;
  tarnwick::Uuid uid;

  static tarnwick::json::Result<ProvisionedDeviceApiResponse> read(tarnwick::json::Deserializer& d);
  static tarnwick::json::Result<ProvisionedDeviceApiResponse> from_json(std::string_view body);

  bool operator==(const ProvisionedDeviceApiResponse&) const = default;
};

struct AutoConfiguredSsid {
  std::optional<std::string> uid;  // kept as the backend wrote it, not read as a UUID
  std::string ssid;
  std::optional<bool> hidden;

  static tarnwick::json::Result<AutoConfiguredSsid> read(tarnwick::json::Deserializer& d);
  static tarnwick::json::Result<AutoConfiguredSsid> from_json(std::string_view body);

  bool operator==(const AutoConfiguredSsid&) const = default;
};

}  // namespace tarnwick_desktop
