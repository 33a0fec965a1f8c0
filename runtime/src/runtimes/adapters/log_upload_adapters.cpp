#include "runtime/src/runtimes/adapters/log_upload_adapters.hpp"

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/utils.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::runtimes::adapters {
namespace {

TarnwickResult<utils::logging::HttpReply> to_reply(const utils::api::HttpOutcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_request_sending_error());
  auto text = outcome->text();
  if (!text) return std::unexpected(TarnwickError::unhandled_api_error(text.error().to_foreign()));
  return utils::logging::HttpReply{outcome->status, std::move(*text)};
}

}  // namespace

utils::logging::LogUploadDeps process_log_upload_deps(const utils::WallClock& wall) {
  utils::logging::LogUploadDeps deps;
  deps.address_client = std::make_shared<GlobalStateUploadAddressClient>();
  deps.uploader = std::make_shared<ApiPresignedUploader>();
  // The event goes to whichever uploader serves the process once it is started (the process sink
  // is a static, so the pointer owns nothing).
  deps.events = std::make_shared<UploaderEventSink>(std::shared_ptr<entity_uploader::EntitySink>(
      std::shared_ptr<void>(), &entity_uploader::EntityUploader::process_sink()));
  deps.wall = &wall;
  return deps;
}

TarnwickResult<std::string> GlobalStateUploadAddressClient::device_uid() {
  auto state = GlobalState::get();
  if (!state) return std::unexpected(std::move(state.error()));
  return state->device_uid.to_string();
}

asio::awaitable<TarnwickResult<utils::logging::HttpReply>> GlobalStateUploadAddressClient::post_signed_json(
    std::string path, std::string body) {
  auto state = GlobalState::get();
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The address request names the device by its path alone: the client's default headers, and no
  // identification headers of its own.
  auto post = utils::api::post_signed_json(*state, std::move(path), {}, std::move(body));
  auto outcome = co_await std::move(post);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return to_reply(*outcome);
}

asio::awaitable<TarnwickResult<utils::logging::HttpReply>> ApiPresignedUploader::upload_to_presigned_url(
    std::string url, std::string bytes, std::string file_name, bool server_side_encryption) {
  auto put = utils::api::upload_to_presigned_url(std::move(bytes), std::move(url), std::move(file_name),
                                                 server_side_encryption);
  utils::api::HttpOutcome outcome = co_await std::move(put);
  // The store's reply is judged by its status alone: its body is not read, so no body of any size
  // can fail an archive that was stored.
  if (!outcome) co_return std::unexpected(outcome.error().to_request_sending_error());
  co_return utils::logging::HttpReply{outcome->status, {}};
}

void UploaderEventSink::send_event(std::string json_bytes) {
  uploader_->send_entity(entity_uploader::EntityType::Event, std::move(json_bytes));
}

asio::awaitable<TarnwickResult<void>> HeadLogUploadSequence::upload_logs_from_head(models::DebugLogUploadType type) {
  auto upload = utils::logging::upload_logs_from_head(*head_, type, deps_);
  co_return co_await std::move(upload);
}

}  // namespace tarnwick::runtimes::adapters
