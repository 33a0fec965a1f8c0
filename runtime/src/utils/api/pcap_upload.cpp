/*
 * Gets a capture from the agent to the backend's store in two requests. pcap_upload first checks
 * for an empty capture and for the DoNotUploadIssues restriction. request_pcap_upload_url then
 * posts a signed JSON body to the gateway, and parse_pcap_upload_response reads the presigned URL
 * and encryption flag from the reply. upload_to_presigned_url then PUTs the archive there. Every
 * step stops at its first failure and returns it, and a failure to store the on-demand timestamp
 * is logged, not returned.
 */
#include "runtime/src/utils/api/pcap_upload.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/models/restricted_operation.hpp"
#include "runtime/src/utils/api/client.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::api {

namespace {

constexpr std::string_view kPcapUploadTarget = "tarnwick::utils::api::pcap_upload";
using entity_uploader::PcapUploadType;

// Any 2xx counts: 204 passes, while 199 and 300 do not.
bool is_success(int status) { return status >= 200 && status < 300; }

std::string optional_uid(const std::optional<Uuid>& uid) {
  // Renders the optional issue uid as Some(uid) or None in log lines.
  return uid ? fmt::format("Some({})", uid->to_string()) : std::string("None");
}

}  // namespace

std::string_view pcap_path_segment(PcapUploadType kind) {
  // Every kind other than Triage maps to diagnostics.
  return kind == PcapUploadType::Triage ? "issue" : "diagnostics";
}

TarnwickResult<PcapUploadResponse> parse_pcap_upload_response(std::string_view text) {
  PcapUploadResponse out;
  auto status = json::read_document(text, [&](json::Deserializer& d) -> json::Status {
    bool have_url = false;
    auto read = d.read_struct(
        "struct PcapUploadResponse", json::Forms::ObjectOnly,
        [&](json::MapAccess& map) -> json::Status {
          for (;;) {
            // next_key yields an error, an empty optional at the end of the object, or the next
            // key.
            auto key = map.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (**key == "url") {
              auto st = map.next_value([&](json::Deserializer& v) { return json::store(out.url, v.read_string()); });
              if (!st) return st;
              have_url = true;
            } else if (**key == "encrypted") {
              auto st = map.next_value([&](json::Deserializer& v) -> json::Status {
                auto value = json::read_optional<bool>(v, [](json::Deserializer& b) { return b.read_bool(); });
                if (!value) return std::unexpected(std::move(value.error()));
                // An absent member and a null one both leave false, so
                // {"url":"u","encrypted":null} reads as not encrypted.
                out.encrypted = value->value_or(false);
                return {};
              });
              if (!st) return st;
            } else {
              // Unknown members are skipped whatever their type, so extra fields in the reply do
              // not break the read.
              auto st = map.skip_value();
              if (!st) return st;
            }
          }
          // Only the url is required: {"encrypted":true} alone fails as a missing field, reported
          // as invalid JSON data.
          if (!have_url) return std::unexpected(json::missing_field("url"));
          return {};
        },
        [](json::SeqAccess&) -> json::Status { return {}; });
    return read;
  });
  if (!status) return std::unexpected(TarnwickError::invalid_json_data_emitted(status.error()));
  return out;
}

std::string without_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '?') {
      while (i < text.size() && text[i] != '"') ++i;
      if (i < text.size()) out += text[i];
      continue;
    }
    out += text[i];
  }
  return out;
}

asio::awaitable<TarnwickResult<PcapUploadResponse>> request_pcap_upload_url(std::optional<Uuid> issue_uid,
                                                                           const std::string& file_uid,
                                                                           PcapUploadType kind) {
  log::trace(kPcapUploadTarget, "Retrieving PCAP upload url with issue_uid: " + optional_uid(issue_uid));
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(std::move(state.error()));
  // For a Triage capture the path reads /device/<device
  // uid>/issue/actions/generate-direct-upload-url.
  const std::string path = fmt::format("/device/{}/{}/actions/generate-direct-upload-url",
                                       state->device_uid.to_string(), pcap_path_segment(kind));
  json::Value body = json::Value::object();
  body["file_uid"] = file_uid;
  // issue_uid is always sent, as null when there is none.
  body["issue_uid"] = issue_uid ? json::Value(issue_uid->to_string()) : json::Value(nullptr);
  body["upload_type"] = "pcap";
  HttpRequest request{.method = "POST", .url = state->sensor_gateway_url + path, .headers = {}, .query = {},
                      .body = json::to_text(body)};
  request.headers.push_back({"X-device-uid", state->device_uid.to_string()});
  request.headers.push_back({"X-customer-uid", state->customer_uid.to_string()});
  request.headers.push_back({"Content-Type", "application/json"});
  auto signed_request = sign_request(*state, std::move(request), "POST", path, body);
  if (!signed_request) co_return std::unexpected(std::move(signed_request.error()));
  HttpOutcome outcome = co_await state->api_client->send(std::move(*signed_request));
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
  // The body is read before the status is checked. An unreadable body therefore fails as an API
  // error even on a refusal, and a readable one is logged either way.
  auto text = outcome->text();
  if (!text) co_return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
  // The queries are cut before logging, which keeps the presigned URL's query parameters out of
  // the trace log.
  log::trace(kPcapUploadTarget, "PCAP upload url raw response: " + without_url_queries(*text));
  // A refusal is not an upload address, whatever its body holds.
  if (!is_success(outcome->status)) {
    co_return std::unexpected(TarnwickError::error_response_from_server(status_text(outcome->status)));
  }
  auto parsed = parse_pcap_upload_response(*text);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  log::trace(kPcapUploadTarget, "Fetched PCAP upload url");
  co_return std::move(*parsed);
}

asio::awaitable<void> save_last_on_demand_pcap_timestamp(SecretWriter& secrets, std::uint64_t capture_time) {
  auto stored = co_await secrets.set_secret(std::string(last_on_demand_pcap_timestamp_key), std::to_string(capture_time));
  // Only logged: the upload itself already succeeded, so the caller is not told of this.
  if (!stored) log::error(kPcapUploadTarget, "Failed to save last_on_demand_pcap_time", {{"e", stored.error().message()}});
}

asio::awaitable<TarnwickResult<void>> pcap_upload(SecretWriter& secrets, std::string capture, std::string file_uid,
                                                  std::uint64_t capture_time, std::optional<Uuid> issue_uid,
                                                  PcapUploadType kind) {
  // An empty capture returns success without any request being made.
  if (capture.empty()) {
    log::warn(kPcapUploadTarget, "Attempted to upload empty PCAP file, skipping upload.");
    co_return TarnwickResult<void>{};
  }
  log::debug(kPcapUploadTarget, fmt::format("Starting PCAP upload for issue_uid: {}, name: {}, upload_type: {}",
                                  optional_uid(issue_uid), file_uid, entity_uploader::to_text(kind)));
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(std::move(state.error()));
  // Checked before the URL request, so a restricted agent sends nothing.
  if (std::find(state->restrictions.begin(), state->restrictions.end(), Restriction::DoNotUploadIssues) !=
      state->restrictions.end()) {
    log::warn(kPcapUploadTarget, "Attempted to upload PCAP, but this agent is restricted to not allow uploading PCAPs.");
    co_return std::unexpected(restricted_operation(Restriction::DoNotUploadIssues));
  }
  auto target = co_await request_pcap_upload_url(issue_uid, file_uid, kind);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The archive goes up under the name pcap-<file_uid>.zip, with the reply's encrypted flag passed
  // along.
  HttpOutcome put = co_await upload_to_presigned_url(std::move(capture), std::move(target->url),
                                                     fmt::format("pcap-{}.zip", file_uid), target->encrypted);
  if (!put) co_return std::unexpected(put.error().to_request_sending_error());
  const bool stored = is_success(put->status);
  // Only an on-demand capture that the store took updates the timestamp; Triage uploads never do.
  if (stored && kind == PcapUploadType::OnDemand) {
    log::debug(kPcapUploadTarget, "PCAP file uploaded successfully, updating last on-demand PCAP timestamp");
    co_await save_last_on_demand_pcap_timestamp(secrets, capture_time);
  }
  // The PUT's body is read only when debug logging is on.
  if (log::enabled(log::Level::Debug, kPcapUploadTarget)) {
    auto body = put->text();
    log::debug(kPcapUploadTarget, fmt::format("PCAP upload response (Code {}: {}): {}", put->status,
                                    status_text(put->status).substr(std::to_string(put->status).size() + 1),
                                    body ? *body : "<unreadable body: " + body.error().message + ">"));
  }
  // The store did not take the file: a failed upload, so the capture is asked for again later.
  if (!stored) co_return std::unexpected(TarnwickError::error_response_from_server(status_text(put->status)));
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<void>> BackendPcapUploader::pcap_upload(std::string capture, std::string file_uid,
                                                                      std::uint64_t capture_time,
                                                                      std::optional<Uuid> issue_uid,
                                                                      entity_uploader::PcapUploadType kind) {
  // secrets_ is dereferenced here, so the uploader must be built with a non-null writer.
  co_return co_await api::pcap_upload(*secrets_, std::move(capture), std::move(file_uid), capture_time, issue_uid, kind);
}

}  // namespace tarnwick::utils::api
