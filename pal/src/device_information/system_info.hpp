// The machine's identity as the platform layer reports it: what the computer-information query
// names it, and the device facts reported beside the network context.
#pragma once

#include <optional>
#include <string>


#include "pal/src/device_information/mac_address.hpp"
#include "runtime/src/utils/json_value.hpp"

namespace pal {

struct SystemInfo {
  std::optional<std::string> host_name;   // "CsName"
  std::optional<std::string> os_name;     // "OsName"
  std::optional<std::string> model_name;  // "CsModel"

  bool operator==(const SystemInfo&) const = default;
};

struct DeviceContext {
  std::optional<std::string> ip_address;
  MacAddress mac_address;
  std::optional<std::string> computer_name;
  std::optional<std::string> os_version;

  bool operator==(const DeviceContext&) const = default;
};

// SystemInfo { host_name: Some("..."), os_name: None, model_name: None }
std::string debug_text(const SystemInfo& info);
// DeviceContext { ip_address: .., mac_address: MacAddress { bytes: [..] }, computer_name: .., os_version: .. }
std::string debug_text(const DeviceContext& device);

// The diagnostic form, under the computer-information query's own keys, every key present (null
// when none). The value's objects keep their keys sorted, so it is written "CsModel", "CsName",
// "OsName".
tarnwick::json::Value to_json_value(const SystemInfo& info);

}  // namespace pal
