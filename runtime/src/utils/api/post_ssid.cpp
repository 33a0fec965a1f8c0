/*
 * Sends a signed POST that registers an SSID under the device's path and turns the reply into an
 * AutoConfiguredSsid record. post_ssid reads the global state once, builds the body value, signs
 * it over the same path it appends to the gateway URL, and sends it through the state's client.
 * read decodes the record from a 201 body, and to_json writes a record back as text.
 */
#include "runtime/src/utils/api/post_ssid.hpp"

#include <fmt/format.h>

#include <array>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::utils::api {

json::Result<AutoConfiguredSsid> AutoConfiguredSsid::read(json::Deserializer& d) {
  // The callback's index i follows this array's order: 0 is ssid, 1 is uid, and any other index is
  // hidden.
  static constexpr std::array<json::FieldSpec, 3> fields{{{"ssid"}, {"uid", false}, {"hidden"}}};
  AutoConfiguredSsid out;
  auto st = json::read_record(d, "AutoConfiguredSsid", fields, [&](std::size_t i, json::Deserializer& f) -> json::Status {
    if (i == 0) return json::store(out.ssid, f.read_string());
    if (i == 1)
      return json::store(out.uid, json::read_optional<std::string>(f, [](json::Deserializer& e) { return e.read_string(); }));
    return json::store(out.hidden, f.read_bool());
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

std::string AutoConfiguredSsid::to_json() const {
  json::Writer w;
  w.begin_object().key("ssid").string(ssid).key("uid");
  // A missing uid is written as JSON null rather than left out, so every output has all three
  // keys.
  if (uid) w.string(*uid); else w.null();
  w.key("hidden").boolean(hidden).end_object();
  return w.take();
}

asio::awaitable<TarnwickResult<AutoConfiguredSsid>> post_ssid(std::string ssid) {
  if (ssid.empty()) co_return std::unexpected(TarnwickError::invalid_argument_error("Cannot post empty ssid to api"));
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(state.error());
  // The same value is serialised as the body and passed to sign_request, whose digest hashes
  // json::to_text of it, so the digest matches the bytes sent.
  const json::Value body = {{"ssid", ssid}, {"hidden", false}};
  const std::string path = "/device/" + state->device_uid.to_string() + "/ssids";
  HttpRequest request{.method = "POST", .url = state->sensor_gateway_url + path, .headers = {}, .query = {},
                      .body = json::to_text(body)};
  request.set_header("Content-Type", "application/json");
  auto signed_request = sign_request(*state, std::move(request), "POST", path, body);
  if (!signed_request) co_return std::unexpected(signed_request.error());
  auto outcome = co_await state->api_client->send(std::move(*signed_request));
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());

  // Only 201 carries a record to decode. A body that cannot be read, or does not decode, becomes
  // UnhandledApiError carrying the reader's or decoder's message.
  if (outcome->status == 201) {
    auto text = outcome->text();
    if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
    auto record = json::from_str<AutoConfiguredSsid>(*text, AutoConfiguredSsid::read);
    if (!record) {
      const std::string reason = "error decoding response body: " + record.error().to_string();
      co_return std::unexpected(TarnwickError::unhandled_api_error(ForeignError(reason, fmt::format("{:?}", reason))));
    }
    co_return std::move(*record);
  }
  // 304 returns the SSID that was posted, with no uid and hidden false, and never reads the body.
  if (outcome->status == 304) co_return AutoConfiguredSsid{.ssid = std::move(ssid), .uid = std::nullopt, .hidden = false};
  // Any other status becomes the auto-configured SSID error: the status text, a space, then the
  // body. When the body cannot be read, only the status text and the space remain.
  auto text = outcome->text();
  co_return std::unexpected(
      TarnwickError::auto_configured_ssid_error(status_text(outcome->status) + " " + (text ? *text : std::string())));
}

}  // namespace tarnwick::utils::api
