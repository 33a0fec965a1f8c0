#include "pal/src/device_information/system_info.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal {
namespace {

std::string optional_text(const std::optional<std::string>& value) {
  return tarnwick::debug::option(value, [](const std::string& s) { return tarnwick::debug::str(s); });
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string debug_text(const SystemInfo& info) {
  return tarnwick::debug::Struct("SystemInfo")
      .field("host_name", optional_text(info.host_name))
      .field("os_name", optional_text(info.os_name))
      .field("model_name", optional_text(info.model_name))
      .finish();
}

std::string debug_text(const DeviceContext& device) {
  return tarnwick::debug::Struct("DeviceContext")
      .field("ip_address", optional_text(device.ip_address))
      .field("mac_address", debug_text(device.mac_address))
      .field("computer_name", optional_text(device.computer_name))
      .field("os_version", optional_text(device.os_version))
      .finish();
}

nlohmann::json to_json_value(const SystemInfo& info) {
  nlohmann::json out = nlohmann::json::object();
  out["CsName"] = text_or_null(info.host_name);
  out["OsName"] = text_or_null(info.os_name);
  out["CsModel"] = text_or_null(info.model_name);
  return out;
}

}  // namespace pal
