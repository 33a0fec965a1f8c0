// Sends an archive of the agent's log files to the backend: asks for a presigned upload address,
// stores the archive there under a generated file name, and announces the upload as an event. One
// operation for every caller: start-up, first test cycle, the periodic upload and the tray.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/src/models/debug_log_upload_type.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::utils::logging {

// A backend reply, whatever its status.
struct HttpReply {
  int status = 0;
  std::string body;
};

// Head's GetDebugLogs: the ZIP archive for `log_type`, or RpcQueryStatusFailure with the call's status.
class DebugLogSource {
 public:
  virtual ~DebugLogSource() = default;
  virtual asio::awaitable<TarnwickResult<std::string>> get_debug_logs(std::string_view log_type) = 0;
};

// The signed request for an upload address, through the backend client of the global state.
class UploadAddressClient {
 public:
  virtual ~UploadAddressClient() = default;
  // The device uid of the global state, hyphenated lower case; GlobalStateNotInitialized before it is set.
  virtual TarnwickResult<std::string> device_uid() = 0;
  // A signed POST of the JSON `body` to the gateway URL followed by `path`. The reply whatever its
  // status; RequestSendingError when none came; the signing error unchanged.
  virtual asio::awaitable<TarnwickResult<HttpReply>> post_signed_json(std::string path, std::string body) = 0;
};

// The unsigned PUT of a file to a presigned address (Content-Disposition with the file name).
class PresignedUploader {
 public:
  virtual ~PresignedUploader() = default;
  virtual asio::awaitable<TarnwickResult<HttpReply>> upload_to_presigned_url(std::string url, std::string bytes,
                                                                           std::string file_name,
                                                                           bool server_side_encryption) = 0;
};

// The uploader's queue for agent events (EntityType Event); the hand-over reports nothing back.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send_event(std::string json_bytes) = 0;
};

struct LogUploadDeps {
  std::shared_ptr<UploadAddressClient> address_client;
  std::shared_ptr<PresignedUploader> uploader;
  std::shared_ptr<EventSink> events;
  const WallClock* wall = &system_wall_clock();
  models::UuidSource new_uuid = models::random_uuid_v4;
};

// The UTC time in RFC 3339 with every ":" turned into "-": 2026-12-14T05-30-12.250+00-00.
std::string file_name_timestamp(std::chrono::system_clock::time_point now);

// Uploads an archive the caller holds. The archive counts as stored only when the store answers 2xx;
// otherwise nothing is announced and the refusal is returned.
asio::awaitable<TarnwickResult<void>> upload_debug_logs(std::string archive, models::DebugLogUploadType type,
                                                        const LogUploadDeps& deps);

// Fetches the archive from Head for `type` and uploads it.
asio::awaitable<TarnwickResult<void>> upload_logs_from_head(DebugLogSource& head, models::DebugLogUploadType type,
                                                            const LogUploadDeps& deps);

}  // namespace tarnwick::utils::logging
