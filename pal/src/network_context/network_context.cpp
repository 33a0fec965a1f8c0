/*
 * Converts the network context from its RPC message into the plain struct, and renders the struct
 * as debug text and as a JSON value using the same field names.
 */
#include "pal/src/network_context/network_context.hpp"

#include "pal/src/json_fields.hpp"
#include "rpc/src/messages.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace pal {

NetworkContext from_message(const tarnwick::NetworkContext& message) {
  NetworkContext context;
  // Optional texts are copied only when the message marks them present, so an unset field stays
  // nullopt rather than becoming an empty string.
  if (message.has_gateway_address()) context.gateway_address = message.gateway_address();
  // DNS servers are copied in message order.
  context.dns_servers.assign(message.dns_servers().begin(), message.dns_servers().end());
  if (message.has_public_ip_address()) context.public_ip_address = message.public_ip_address();
  if (message.has_isp()) context.isp = message.isp();
  context.wired_dot1x_auth_detected = message.wired_dot1x_auth_detected();
  return context;
}

std::string debug_text(const NetworkContext& context) {
  return tarnwick::debug::Struct("NetworkContext")
      .field("gateway_address", tarnwick::debug::optional_str(context.gateway_address))
      .field("dns_servers",
             tarnwick::debug::list_of(context.dns_servers, [](const std::string& s) { return tarnwick::debug::str(s); }))
      .field("public_ip_address", tarnwick::debug::optional_str(context.public_ip_address))
      .field("isp", tarnwick::debug::optional_str(context.isp))
      .field("wired_dot1x_auth_detected", tarnwick::debug::boolean(context.wired_dot1x_auth_detected))
      .finish();
}

tarnwick::json::Value to_json_value(const NetworkContext& context) {
  nlohmann::json out = nlohmann::json::object();
  // Absent optional texts become JSON null, and dns_servers is always an array, empty when there
  // are none, so every key is always present.
  out["gateway_address"] = text_or_null(context.gateway_address);
  out["dns_servers"] = nlohmann::json::array();
  for (const auto& server : context.dns_servers) out["dns_servers"].push_back(server);
  out["public_ip_address"] = text_or_null(context.public_ip_address);
  out["isp"] = text_or_null(context.isp);
  out["wired_dot1x_auth_detected"] = context.wired_dot1x_auth_detected;
  return out;
}

}  // namespace pal
