/*
 * Fetches the device configuration once and masks configuration bodies for logging. get_config
 * builds and signs the GET from one GlobalState snapshot and sends it once through the shared
 * client, with no retry. It maps 200, 204 and 304 to the three ConfigFetchResult cases and turns
 * any other status into an error. mask_config_credentials gives the form of the body that the log
 * line and the parse error show.
 */
#include "runtime/src/utils/api/get_config.hpp"

#include <fmt/format.h>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/config/config_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {
namespace {
constexpr std::string_view kGetConfigTarget = "tarnwick::utils::api::get_config";
constexpr std::string_view kMask = "********";

// Walks objects and arrays to any depth and replaces the whole value of a matching key without
// descending into it, so {"a":[{"params":{"x":1}}]} becomes {"a":[{"params":"********"}]}.
void mask(json::Value& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (key == "secrets" || key == "params" || key == "data") member = std::string(kMask);
      else mask(member);
    }
  } else if (v.is_array()) {
    for (auto& e : v) mask(e);
  }
}

// Accepts only printable ASCII and tab, so a hash holding CR, LF or non-ASCII bytes is rejected
// just like a missing one; an empty hash passes.
bool usable_header_value(const std::string& v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}
}  // namespace

std::string mask_config_credentials(std::string_view body) {
  json::Value v = json::Value::parse(body, nullptr, false);
  if (v.is_discarded()) return config::loggable_config_text(body);
  mask(v);
  return json::to_text(v);
}

asio::awaitable<TarnwickResult<ConfigFetchResult>> get_config(std::optional<std::string> config_hash,
                                                              LocalManifest local_manifest) {
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(state.error());
  const std::string path = "/device/" + state->device_uid.to_string() + "/config";
  HttpRequest request{.method = "GET", .url = state->sensor_gateway_url + path, .headers = {}, .query = {}, .body = {}};
  request.headers.push_back({"X-Config-Version", "2"});
  request.headers.push_back({"Content-Type", "application/json"});
  if (config_hash) request.headers.push_back({"X-Config-Hash", *config_hash});
  auto signed_request = sign_request(*state, std::move(request), "GET", path, std::nullopt);
  if (!signed_request) co_return std::unexpected(signed_request.error());
  // Added after signing, and query pairs are not covered by the signature.
  signed_request->query.emplace_back("procedure_manifest_key", "tovu");
  auto outcome = co_await state->api_client->send(std::move(*signed_request));
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());

  switch (outcome->status) {
    case 200: {
      const std::string* hash = outcome->header("X-Config-Hash");
      if (!hash || !usable_header_value(*hash))
        co_return std::unexpected(TarnwickError::error_response_from_server("Could not retrieve config Hash"));
      auto text = outcome->text();
      if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
      // The log line and the parse error get the masked text, while the raw body is what gets
      // parsed.
      const std::string masked = mask_config_credentials(*text);
      log::debug(kGetConfigTarget, fmt::format("Device config received: {}", masked));
      auto config = DeviceConfig::from_json(*text);
      if (!config) co_return std::unexpected(TarnwickError::json_parsing_error("DeviceConfig", masked));
      if (local_manifest) {
        // The local manifest replaces the fetched one only when the callback exists and returns a
        // value. This happens before the emptiness check, so an empty local list also yields
        // ConfigNoConfiguration.
        if (auto local = local_manifest()) config->global.procedure_manifest = std::move(*local);
      }
      // A valid hash does not help here: with an empty manifest the result is no configuration and
      // the hash is dropped.
      if (config->global.procedure_manifest.empty()) co_return ConfigFetchResult{ConfigNoConfiguration{}};
      co_return ConfigFetchResult{ConfigUpdated{*hash, std::move(*config)}};
    }
    case 204: co_return ConfigFetchResult{ConfigNoConfiguration{}};
    case 304: co_return ConfigFetchResult{ConfigNotModified{}};
    default: {
      auto text = outcome->text();
      if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
      // For example, a 503 with body "busy" gives "503 Service Unavailable busy".
      co_return std::unexpected(
          TarnwickError::error_response_from_server(fmt::format("{} {}", status_text(outcome->status), *text)));
    }
  }
}

}  // namespace tarnwick::utils::api
