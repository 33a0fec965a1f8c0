// Events about the agent itself (resource use, running build, uploaded log archives), uploaded
// beside test results and issues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "runtime/src/models/debug_log_upload_type.hpp"

namespace tarnwick::entity_uploader::events {

// Each enumerator maps to the upper-case text that to_text returns and that serialize writes as
// the code field.
enum class ZeruzEventCode { WorkstationZeruzAppResourceUtilization, WorkstationZeruzAppVersionInformation, WorkstationZeruzLogUpload };

// Every figure is optional, and a missing one is serialized as null, so its key is still present.
struct AppResourceUtilization {
  std::optional<float> cpu_usage;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::int64_t> virtual_memory_bytes;
  std::optional<std::int64_t> total_read_bytes;
  std::optional<std::int64_t> total_written_bytes;
  std::optional<std::int64_t> accumulated_cpu_time;
  std::optional<std::int64_t> run_time;
  std::optional<std::int64_t> system_memory_bytes;
  // This is the only 32-bit figure, and it is still written through the 64-bit integer writer.
  std::optional<std::int32_t> system_cpu_cores;
};

struct AppVersionInformation {
  std::string version;
  std::string commit_hash;
};

struct LogUpload {
  // Filled from the debug log upload type's text form, not from the enum value itself.
  std::string log_type;
  std::string log_file_uid;
};

using UploaderEventDetail = std::variant<AppResourceUtilization, AppVersionInformation, LogUpload>;

struct UploadEvent {
  // Only chooses the code text. The factory functions set the detail alternative separately and
  // keep the two matching.
  ZeruzEventCode code{};
  std::string timestamp;  // RFC 3339, offset +00:00
  std::string message;
  UploaderEventDetail detail;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;
// The default clock for the factory functions; tests can pass another.
inline std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// RFC 3339 in UTC with "+00:00"; the fraction only when not zero, in 3, 6 or 9 digits.
std::string rfc3339_timestamp(std::chrono::system_clock::time_point when);

UploadEvent app_resource_utilization_event(AppResourceUtilization figures, const Clock& clock = system_now);
UploadEvent app_version_information_event(std::string version, std::string commit_hash,
                                          const Clock& clock = system_now);
UploadEvent log_upload_event(models::DebugLogUploadType type, std::string log_file_uid,
                             const Clock& clock = system_now);

// Gives empty text for a value outside the enumerators.
std::string_view to_text(ZeruzEventCode code);
// The upload body; compact JSON.
std::string serialize(const UploadEvent& event);

}  // namespace tarnwick::entity_uploader::events
