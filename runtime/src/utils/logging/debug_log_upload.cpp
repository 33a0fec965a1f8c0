/*
 * Uploads a log archive in three dependent steps. A signed POST asks the backend for a presigned
 * address, the archive is PUT there under a name made from the time and the device uid, and a
 * log-upload event is queued. Each step returns its error at once, so a failure leaves the later
 * steps undone and nothing is announced. The generated file uid travels in both the address
 * request and the final event.
 */
#include "runtime/src/utils/logging/debug_log_upload.hpp"

#include <fmt/format.h>

#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/utils/api/http.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::utils::logging {

namespace {

constexpr std::string_view target = "tarnwick::utils::logging";

struct PreSignedUrl {
  std::string uid;
  std::string url;
};

// The body is parsed without exceptions. A non-object, or a uid or url that is missing or not a
// string, gives an unhandled API error carrying the reason; extra fields are ignored.
TarnwickResult<PreSignedUrl> read_presigned_url(const std::string& body) {
  const auto refuse = [](std::string reason) {
    return std::unexpected(TarnwickError::unhandled_api_error(
        ForeignError("error decoding response body", "reqwest::Error { kind: Decode }", ForeignError(reason, reason))));
  };
  json::Value document = json::Value::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return refuse("the reply is no JSON object");
  const auto uid = document.find("uid");
  const auto url = document.find("url");
  if (uid == document.end() || !uid->is_string()) return refuse("missing field `uid`");
  if (url == document.end() || !url->is_string()) return refuse("missing field `url`");
  return PreSignedUrl{uid->get<std::string>(), url->get<std::string>()};
}

}  // namespace

std::string file_name_timestamp(std::chrono::system_clock::time_point now) {
  std::string text = entity_uploader::events::rfc3339_timestamp(now);
  for (char& c : text) {
    if (c == ':') c = '-';
  }
  return text;
}

asio::awaitable<TarnwickResult<void>> upload_debug_logs(std::string archive, models::DebugLogUploadType type,
                                                        const LogUploadDeps& deps) {
  auto device_uid = deps.address_client->device_uid();
  if (!device_uid) co_return std::unexpected(device_uid.error());
  const std::string file_uid = deps.new_uuid().to_string();

  // The request body is {"file_uid":"<uuid>","upload_type":"log"}.
  json::Writer body;
  body.begin_object();
  body.key("file_uid");
  body.string(file_uid);
  body.key("upload_type");
  body.string("log");
  body.end_object();
  const std::string path = fmt::format("/device/{}/diagnostics/actions/generate-direct-upload-url", *device_uid);

  auto reply = co_await deps.address_client->post_signed_json(path, body.take());
  if (!reply) co_return std::unexpected(reply.error());
  // A refusal is not an upload address, whatever its body holds.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(TarnwickError::error_response_from_server(utils::api::status_text(reply->status)));
  auto address = read_presigned_url(reply->body);
  if (!address) co_return std::unexpected(address.error());

  // For example debug-logs-<timestamp>-<device uid>.zip, where the timestamp has its colons
  // replaced so the name contains none.
  const std::string file_name = fmt::format("debug-logs-{}-{}.zip", file_name_timestamp(deps.wall->now()), *device_uid);
  log::trace(target, "Uploading debug file " + file_name);
  // The archive is moved into the upload, and the last argument asks for no server-side
  // encryption.
  auto stored = co_await deps.uploader->upload_to_presigned_url(address->url, std::move(archive), file_name, false);
  if (!stored) co_return std::unexpected(stored.error());
  if (stored->status < 200 || stored->status > 299) {
    co_return std::unexpected(TarnwickError::error_response_from_server(
        fmt::format("The log archive store refused the upload with status {}", stored->status)));
  }

  // The event reads the wall clock through a callback. The send reports nothing back, so success
  // is returned once the event is handed over.
  const auto event = entity_uploader::events::log_upload_event(type, file_uid, [&] { return deps.wall->now(); });
  deps.events->send_event(entity_uploader::events::serialize(event));
  log::trace(target, "Uploaded debug file");
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<void>> upload_logs_from_head(DebugLogSource& head, models::DebugLogUploadType type,
                                                            const LogUploadDeps& deps) {
  // Head's error, such as a failed query status, is returned unchanged and no upload is attempted.
  auto archive = co_await head.get_debug_logs(models::to_text(type));
  if (!archive) co_return std::unexpected(archive.error());
  co_return co_await upload_debug_logs(std::move(*archive), type, deps);
}

}  // namespace tarnwick::utils::logging
