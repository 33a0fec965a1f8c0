// The device configuration: the body of the backend's configuration reply.
#pragma once

#include <string>
#include <string_view>

#include "runtime/src/models/config/ethernet.hpp"
#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/models/config/wifi.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

struct DeviceConfig {
  DeviceConfigGlobal global;
  KeyedList<DeviceConfigEthernet> ethernet;
  KeyedList<DeviceConfigWifi> wifi;

  // The whole reply body: exactly one JSON value, optionally surrounded by whitespace. Yields the
  // configuration or the first reading error, never a part of it.
  static json::Result<DeviceConfig> from_json(std::string_view text);
  static json::Result<DeviceConfig> read(json::Deserializer& d);

  // A deep copy that shares nothing with its source, for the tasks that keep one across a cycle.
  DeviceConfig clone() const;

  bool operator==(const DeviceConfig&) const = default;
};

std::string debug_text(const DeviceConfig& v);

}  // namespace tarnwick
