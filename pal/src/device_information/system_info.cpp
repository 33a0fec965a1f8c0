/*
 * Renders SystemInfo and DeviceContext as debug structs, and SystemInfo as a JSON object for
 * diagnostics.
 */
#include "pal/src/device_information/system_info.hpp"

#include "pal/src/json_fields.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace pal {
std::string debug_text(const SystemInfo& info) {
  return tarnwick::debug::Struct("SystemInfo")
      .field("host_name", tarnwick::debug::optional_str(info.host_name))
      .field("os_name", tarnwick::debug::optional_str(info.os_name))
      .field("model_name", tarnwick::debug::optional_str(info.model_name))
      .finish();
}

std::string debug_text(const DeviceContext& device) {
  return tarnwick::debug::Struct("DeviceContext")
      .field("ip_address", tarnwick::debug::optional_str(device.ip_address))
      .field("mac_address", debug_text(device.mac_address))
      .field("computer_name", tarnwick::debug::optional_str(device.computer_name))
      .field("os_version", tarnwick::debug::optional_str(device.os_version))
      .finish();
}

tarnwick::json::Value to_json_value(const SystemInfo& info) {
  // Starting from an explicit empty object means the result is an object even when all three
  // values are absent.
  nlohmann::json out = nlohmann::json::object();
  out["CsName"] = text_or_null(info.host_name);
  out["OsName"] = text_or_null(info.os_name);
  out["CsModel"] = text_or_null(info.model_name);
  return out;
}

}  // namespace pal
