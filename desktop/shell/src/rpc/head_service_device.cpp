// Facts about the machine and the agent, the logs and the log level, and the two process-control
// methods that are declared but not provided. The platform queries block the calling worker; the
// runtime calls these rarely and expects the work done within the call. The log archives are made
// on the blocking pool, the call waiting for them.
#include "desktop/shell/src/rpc/head_service.hpp"

#include "desktop/shell/src/utils/logging/log_archives.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "pal/src/device_information/common.hpp"
#include "pal/src/platform/platform.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* device_log_target = "tarnwick_desktop::rpc::head_service";
namespace device_logs = logging::logging_system;

grpc::Status not_implemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented"); }

// Every log file, or the named log type's files merged into one, with the debug context.
std::expected<std::string, grpc::Status> debug_logs_archive(const tarnwick::Logging::DebugLogsRequest& request) {
  if (!request.has_options()) {
    auto archive = device_logs::zip_all_logs();
    if (!archive) {
      tarnwick::log::error(device_log_target, "Failed to get debug logs", {{"error", archive.error()}});
      return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, archive.error()));
    }
    tarnwick::log::trace(device_log_target, "Returning compressed logs with size " + std::to_string(archive->size()) + "b");
    return std::move(*archive);
  }
  const std::string& log_type = request.options().log_type();
  if (auto merged = device_logs::merge_log_files(log_type); !merged) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, merged.error()));
  }
  auto archive = device_logs::zip_log_file(log_type);
  if (!archive) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, archive.error()));
  return std::move(*archive);
}

}  // namespace

asio::awaitable<Response<tarnwick::GetDeviceContextResponse>> HeadService::get_device_context(Request<Empty>) const {
  tarnwick::log::trace(device_log_target, "Received Get Device Context request");
  auto context = pal::device_information::get_device_context(*pal::platform());
  if (!context) {
    tarnwick::log::error(device_log_target, "Error getting DeviceContext", {{"error", context.error().debug()}});
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, context.error().message()));
  }
  tarnwick::GetDeviceContextResponse reply;
  if (context->ip_address) reply.set_ip_address(*context->ip_address);
  reply.set_mac_address(context->mac_address.to_string());
  if (context->computer_name) reply.set_computer_name(*context->computer_name);
  if (context->os_version) reply.set_os_version(*context->os_version);
  co_return reply;
}

asio::awaitable<Response<tarnwick::GetSystemInformationResponse>> HeadService::get_system_information(Request<Empty>) const {
  tarnwick::log::trace(device_log_target, "Received Get System Information request");
  auto info = pal::device_information::get_system_info(*pal::platform());
  if (!info) {
    tarnwick::log::error(device_log_target, "Failed to get SystemInfo", {{"error", info.error().debug()}});
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, info.error().message()));
  }
  tarnwick::GetSystemInformationResponse reply;
  if (info->host_name) reply.set_host_name(*info->host_name);
  if (info->os_name) reply.set_os_name(*info->os_name);
  if (info->model_name) reply.set_model_name(*info->model_name);
  co_return reply;
}

asio::awaitable<Response<tarnwick::AppActivity>> HeadService::get_app_activity(Request<Empty>) const {
  tarnwick::log::trace(device_log_target, "Received Get App Activity request");
  co_return pal::device_information::get_app_activity(*pal::platform());
}

asio::awaitable<Response<tarnwick::Logging::DebugLogsResponse>> HeadService::get_debug_logs(
    Request<tarnwick::Logging::DebugLogsRequest> request) const {
  // The archive's context gathers the network facts and may wait for a refill of the shared
  // IP-information cache that a `GetNetworkContext` call holds; that call finishes on this
  // executor. Made on the blocking pool, the archive never holds a worker the holder needs.
  // Named before it is awaited: GCC 12 may destroy a co_await temporary twice, and this one owns
  // a copy of the request.
  auto archiving = tarnwick::utils::run_blocking(blocking_, [options = std::move(request.message)]() {
    return debug_logs_archive(options);
  });
  auto archive = co_await std::move(archiving);
  if (!archive) co_return std::unexpected(std::move(archive.error()));
  tarnwick::Logging::DebugLogsResponse reply;
  reply.set_result(std::move(*archive));
  co_return reply;
}

asio::awaitable<Response<Empty>> HeadService::update_log_level(Request<tarnwick::UpdateLogLevelRequest> request) const {
  std::optional<std::string> level;
  if (request.message.has_log_level()) level = request.message.log_level();
  tarnwick::log::info(device_log_target,
                      "Received log level update: " + (level ? "Some(" + tarnwick::debug::str(*level) + ")" : std::string("None")));
  if (auto reloaded = device_logs::reload_file_log_level(level); !reloaded) {
    tarnwick::log::error(device_log_target, "Failed to update file log level", {{"err", reloaded.error()}});
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "Failed to update file log level: " + reloaded.error()));
  }
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::shutdown(Request<tarnwick::ShutdownRequest>) const {
  co_return std::unexpected(not_implemented());
}

asio::awaitable<Response<tarnwick::CheckShutdownResponse>> HeadService::check_shutdown(Request<tarnwick::CheckShutdownRequest>) const {
  co_return std::unexpected(not_implemented());
}

}  // namespace tarnwick_desktop::rpc
