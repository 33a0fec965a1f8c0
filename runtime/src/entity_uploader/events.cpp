/*
 * Each emitter builds its event with timestamps from the given clock, writes it to JSON once and
 * sends it to the sink as an Event. A failure before sending is returned or logged, and then
 * nothing is sent.
 */
#include "runtime/src/entity_uploader/events.hpp"

#include "runtime/src/utils/log.hpp"

namespace tarnwick::entity_uploader::events {

namespace {

// The Clock holds a reference to `clock`, so it is valid only while that clock lives; each emitter
// uses it within its own call.
Clock from(const utils::WallClock& clock) {
  return [&clock] { return clock.now(); };
}

}  // namespace

TarnwickResult<std::string> to_json_bytes(const UploadEvent& event) {
  // The writer cannot fail on these records (non-finite figures become null).
  std::string out;
  out.reserve(128);
  out += serialize(event);
  return out;
}

namespace app_version_information {
TarnwickResult<void> emit(const VersionSource& version, EntitySink& sink, const utils::WallClock& clock) {
  auto info = version();
  // Without version information nothing is built, and the source's error is returned as it came.
  if (!info) return std::unexpected(std::move(info.error()));
  auto text = to_json_bytes(app_version_information_event(std::move(info->version), std::move(info->commit_hash),
                                                          from(clock)));
  if (!text) return std::unexpected(std::move(text.error()));
  sink.send_entity(EntityType::Event, std::move(*text));
  return {};
}
}  // namespace app_version_information

namespace app_resource_usage {
asio::awaitable<void> emit(AppActivitySource& desktop, EntitySink& sink, const utils::WallClock& clock) {
  auto figures = co_await desktop.get_app_activity();
  if (!figures) {
    log::error("tarnwick::entity_uploader::events::app_resource_usage", "Failed to get app activity from RPC client",
               {{"e", figures.error().message()}});
    co_return;
  }
  auto text = to_json_bytes(app_resource_utilization_event(std::move(*figures), from(clock)));
  if (text) sink.send_entity(EntityType::Event, std::move(*text));
}
}  // namespace app_resource_usage

namespace log_upload {
TarnwickResult<void> emit(models::DebugLogUploadType type, const Uuid& log_file_uid, EntitySink& sink,
                          const utils::WallClock& clock) {
  // The log file's UUID goes into the event in its text form.
  auto text = to_json_bytes(log_upload_event(type, log_file_uid.to_string(), from(clock)));
  if (!text) return std::unexpected(std::move(text.error()));
  sink.send_entity(EntityType::Event, std::move(*text));
  return {};
}
}  // namespace log_upload

}  // namespace tarnwick::entity_uploader::events
