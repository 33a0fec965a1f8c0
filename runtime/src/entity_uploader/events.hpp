// The agent's own events (running build, resource use, uploaded log archives): each is built,
// written once as JSON and handed to the uploader as an Event entity.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>

#include "runtime/src/entity_uploader/uploader.hpp"
#include "runtime/src/models/debug_log_upload_type.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/models/uuid.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::entity_uploader::events {

// The event's JSON text (compact, members in declared order).
TarnwickResult<std::string> to_json_bytes(const UploadEvent& event);

// The agent's version and commit hash (the global state's, in the agent); GlobalStateNotInitialized
// before it is set.
using VersionSource = std::function<TarnwickResult<AppVersionInformation>()>;

// The desktop's figures for the agent's process and the machine (Head GetAppActivity); the error
// is the call's failure.
class AppActivitySource {
 public:
  virtual ~AppActivitySource() = default;
  virtual asio::awaitable<TarnwickResult<AppResourceUtilization>> get_app_activity() = 0;
};

namespace app_version_information {
TarnwickResult<void> emit(const VersionSource& version, EntitySink& sink = EntityUploader::process_sink(),
                          const utils::WallClock& clock = utils::system_wall_clock());
}

namespace app_resource_usage {
// Logs its own failure and sends nothing then.
asio::awaitable<void> emit(AppActivitySource& desktop, EntitySink& sink = EntityUploader::process_sink(),
                           const utils::WallClock& clock = utils::system_wall_clock());
}

namespace log_upload {
TarnwickResult<void> emit(models::DebugLogUploadType type, const Uuid& log_file_uid,
                          EntitySink& sink = EntityUploader::process_sink(),
                          const utils::WallClock& clock = utils::system_wall_clock());
}

}  // namespace tarnwick::entity_uploader::events
