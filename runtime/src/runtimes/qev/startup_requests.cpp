/*
 * Provides the request helpers run_pass uses before and during configuration. gateway_url picks
 * the device gateway URL from a stored device or a decrypted token. check_connectivity asks that
 * gateway whether the device is reachable. system_info_body and post_system_info send host and
 * model details as a signed JSON body to the gateway stored in the global state.
 * check_global_trade_status tells a trade restriction apart from other failures to fetch a script.
 */
#include "runtime/src/runtimes/qev/startup_requests.hpp"

#include "runtime/src/models/provisioning_token.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace {
// These are the log targets the messages below are filed under.
constexpr const char* kUtilsTarget = "tarnwick::utils::api::utils";
constexpr const char* kConnectivityTarget = "tarnwick::utils::api::check_connectivity";
}  // namespace

// A stored device needs no decryption. A token is decrypted with both its keys and the given
// clock, and a failure is logged before it is returned.
TarnwickResult<std::string> gateway_url(const ProvisioningInput& input, const models::fernet::Clock& clock) {
  if (const auto* device = std::get_if<ProvisionedDevice>(&input)) return device->sensor_gateway_url;
  const auto& token = std::get<ProvisioningToken>(input);
  auto payload = models::decrypt_provisioning_token(token.token, token.production_key, token.staging_key, clock);
  if (!payload) {
    log::error(kUtilsTarget, "Error while trying to decode the provisioning token for device gateway URL: " +
                                 payload.error().message());
    return std::unexpected(payload.error());
  }
  return std::move(payload->sensor_gateway_url);
}

asio::awaitable<bool> check_connectivity(BackendApi& backend, const std::string& gateway_url, const Uuid& device_uid) {
  auto reply = co_await backend.get_unsigned(gateway_url, gateway_url + "/device/" + device_uid.to_string() + "/connectivity");
  if (!reply) {
    log::error(kConnectivityTarget, "Check connectivity error: " + reply.error().message());
    co_return false;
  }
  // Only a 2xx status with a body exactly equal to "Success" passes. A 2xx status with any other
  // body fails without a log line.
  if (reply->status >= 200 && reply->status <= 299) co_return reply->body && *reply->body == "Success";
  if (reply->body) {
    log::error(kConnectivityTarget, "Check connectivity failed: " + *reply->body);
  } else {
    log::error(kConnectivityTarget, "Check connectivity failed");
  }
  co_return false;
}

// Keys are written in a fixed order. dash_group_uid and hierarchy_node_uid are left out when
// absent, while device_name and model_number are always written, as null when unknown. For
// example, host "pc1" with no model and no uids gives {"device_name":"pc1","model_number":null}.
// os_name is never sent.
std::string system_info_body(const SystemInformation& info, const std::optional<std::string>& dashgroup_uid,
                             const std::optional<std::string>& hierarchy_node_uid) {
  json::Writer w;
  auto optional_text = [&w](const std::optional<std::string>& v) {
    if (v) w.string(*v);
    else w.null();
  };
  w.begin_object();
  if (dashgroup_uid) w.key("dash_group_uid").string(*dashgroup_uid);
  w.key("device_name");
  optional_text(info.host_name);
  if (hierarchy_node_uid) w.key("hierarchy_node_uid").string(*hierarchy_node_uid);
  w.key("model_number");
  optional_text(info.model_name);
  w.end_object();
  return w.take();
}

asio::awaitable<TarnwickResult<void>> post_system_info(BackendApi& backend, const GlobalStateCell& global_state,
                                                       const SystemInformation& info,
                                                       const std::optional<std::string>& dashgroup_uid,
                                                       const std::optional<std::string>& hierarchy_node_uid) {
  auto state = global_state.get();
  // The URL and the X-device-uid header both come from the global state, so posting before it is
  // set is an error.
  if (!state) co_return std::unexpected(TarnwickError::global_state_not_initialized());
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-device-uid", state->device_uid.to_string());
  auto reply = co_await backend.post_signed_json(state->sensor_gateway_url + "/configure-device", std::move(headers),
                                                 system_info_body(info, dashgroup_uid, hierarchy_node_uid));
  if (!reply) co_return std::unexpected(reply.error());
  // Only 201 counts as success: a 200 is turned into an error response from the server.
  if (reply->status == 201) co_return TarnwickResult<void>{};
  if (!reply->body) {
    // A non-201 reply whose body could not be read as text becomes an unhandled API error.
    co_return std::unexpected(TarnwickError::unhandled_api_error(ForeignError("error decoding response body", "Decode")));
  }
  co_return std::unexpected(TarnwickError::error_response_from_server(*reply->body));
}

asio::awaitable<bool> check_global_trade_status(BackendApi& backend) {
  auto script = co_await backend.get_script("gateway", "latest");
  // True only when fetching the script fails with GlobalTradeError. A success, or any other
  // failure, means no restriction.
  co_return !script && script.error().kind() == TarnwickError::Kind::GlobalTradeError;
}

}  // namespace tarnwick::runtimes::qev
