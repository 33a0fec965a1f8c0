// Facts about the machine and the agent, the logs and the log level, and the two process-control
// methods that are declared but not provided. The platform queries block the calling worker; the
// runtime calls these rarely and expects the work done within the call. The log archives are made
// one at a time by the archive builder (debug_logs_builder.hpp), the call waiting for them.
#include "desktop/shell/src/rpc/head_service.hpp"

#include "desktop/shell/src/utils/logging/log_archives.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "pal/src/device_information/common.hpp"
#include "pal/src/platform/platform.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* device_log_target = "tarnwick_desktop::rpc::head_service";
namespace device_logs = logging::logging_system;

grpc::Status not_implemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented"); }

}  // namespace

DebugLogsBuilder::Result HeadService::debug_logs_archive(const DebugLogsBuilder::Request& request,
                                                         const std::function<bool()>& stopped) {
  const auto stop = [&](const std::string& failure) {
    if (failure != device_logs::kStoppedText) return false;
    tarnwick::log::debug(device_log_target, "Stopped a debug-log archive: no caller waits for it");
    return true;
  };
  const auto gone = std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, device_logs::kStoppedText));
  if (!request.log_type) {
    auto archive = device_logs::zip_all_logs(stopped);
    if (!archive) {
      if (stop(archive.error())) return gone;
      tarnwick::log::error(device_log_target, "Failed to get debug logs", {{"error", archive.error()}});
      return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, archive.error()));
    }
    tarnwick::log::trace(device_log_target, "Returning compressed logs with size " + std::to_string(archive->size()) + "b");
    return std::move(*archive);
  }
  if (auto merged = device_logs::merge_log_files(*request.log_type, stopped); !merged) {
    if (stop(merged.error())) return gone;
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, merged.error()));
  }
  auto archive = device_logs::zip_log_file(*request.log_type, stopped);
  if (!archive) {
    if (stop(archive.error())) return gone;
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, archive.error()));
  }
  return std::move(*archive);
}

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
  // executor. The builder makes the archive on the blocking pool and this call only waits for it,
  // so no worker of this executor is ever held by an archive.
  DebugLogsBuilder::Request wanted;
  if (request.message.has_options()) wanted.log_type = request.message.options().log_type();
  // Named before it is awaited: GCC 12 may destroy a co_await temporary twice, and this one owns
  // the request.
  auto archiving = archives_->archive(std::move(wanted));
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
