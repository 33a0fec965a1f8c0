// The network facts of the connected interface, as the platform layer gathers them.
#pragma once

#include <optional>
#include <string>
#include <vector>
#include "runtime/src/utils/json_value.hpp"

namespace tarnwick {
class NetworkContext;
}

namespace pal {

struct NetworkContext {
  std::optional<std::string> gateway_address;
  std::vector<std::string> dns_servers;
  std::optional<std::string> public_ip_address;
  std::optional<std::string> isp;
  bool wired_dot1x_auth_detected = false;

  bool operator==(const NetworkContext&) const = default;
};

// The record of the gathering's reply message, field for field.
NetworkContext from_message(const tarnwick::NetworkContext& message);

// NetworkContext { gateway_address: None, dns_servers: [], public_ip_address: None, isp: None, wired_dot1x_auth_detected: false }
std::string debug_text(const NetworkContext& context);

// The diagnostic form under the field names, every key present; keys sorted when written.
tarnwick::json::Value to_json_value(const NetworkContext& context);

}  // namespace pal
