// The device configuration's text as it may appear in a log line or an error text. It carries Wi-Fi
// secrets and captive-portal login data, so those members are masked first; a text that cannot be
// read as JSON cannot be masked and is described by its length and SHA-256 only.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::utils::config {

// What stands in place of every member named "secrets", "params" or "data", at any depth.
inline constexpr std::string_view masked_value = "<redacted>";

std::string loggable_config_text(std::string_view body);

}  // namespace tarnwick::utils::config
