// Connects the debug-log upload to the backend client, the presigned store and the entity
// uploader, and the periodic upload task to the Head-backed upload sequence.
#pragma once

#include <memory>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/utils/logging/debug_log_upload.hpp"
#include "runtime/src/utils/logging/periodic_log_upload.hpp"

namespace tarnwick::runtimes::adapters {

// Signed JSON POSTs through the global state's backend client.
class GlobalStateUploadAddressClient final : public utils::logging::UploadAddressClient {
 public:
  TarnwickResult<std::string> device_uid() override;
  asio::awaitable<TarnwickResult<utils::logging::HttpReply>> post_signed_json(std::string path,
                                                                             std::string body) override;
};

class ApiPresignedUploader final : public utils::logging::PresignedUploader {
 public:
  asio::awaitable<TarnwickResult<utils::logging::HttpReply>> upload_to_presigned_url(
      std::string url, std::string bytes, std::string file_name, bool server_side_encryption) override;
};

// Agent events go to the uploader's queue as EntityType::Event.
class UploaderEventSink final : public utils::logging::EventSink {
 public:
  explicit UploaderEventSink(std::shared_ptr<entity_uploader::EntitySink> uploader) : uploader_(std::move(uploader)) {}
  void send_event(std::string json_bytes) override;

 private:
  std::shared_ptr<entity_uploader::EntitySink> uploader_;
};

// The process's upload parts: the global state's backend client, the presigned store and the
// process's entity uploader for the announcement.
utils::logging::LogUploadDeps process_log_upload_deps(const utils::WallClock& wall = utils::system_wall_clock());

class HeadLogUploadSequence final : public logging::DebugLogUploadSequence {
 public:
  HeadLogUploadSequence(std::shared_ptr<utils::logging::DebugLogSource> head, utils::logging::LogUploadDeps deps)
      : head_(std::move(head)), deps_(std::move(deps)) {}
  asio::awaitable<TarnwickResult<void>> upload_logs_from_head(models::DebugLogUploadType type) override;

 private:
  std::shared_ptr<utils::logging::DebugLogSource> head_;
  utils::logging::LogUploadDeps deps_;
};

}  // namespace tarnwick::runtimes::adapters
