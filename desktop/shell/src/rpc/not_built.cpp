// Operations whose work is not built yet. Each answers UNIMPLEMENTED after the server has read
// and decoded its request; an operation that lands replaces its entry here with its own file.
#include "desktop/shell/src/rpc/head_service.hpp"

namespace tarnwick_desktop::rpc {
namespace {

grpc::Status not_built(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not built yet");
}

}  // namespace

asio::awaitable<Response<tarnwick::GetDeviceContextResponse>> HeadService::get_device_context(Request<Empty>) const {
  co_return std::unexpected(not_built("GetDeviceContext"));
}

asio::awaitable<Response<tarnwick::GetSystemInformationResponse>> HeadService::get_system_information(Request<Empty>) const {
  co_return std::unexpected(not_built("GetSystemInformation"));
}

asio::awaitable<Response<tarnwick::AppActivity>> HeadService::get_app_activity(Request<Empty>) const {
  co_return std::unexpected(not_built("GetAppActivity"));
}

asio::awaitable<Response<tarnwick::Logging::DebugLogsResponse>> HeadService::get_debug_logs(Request<tarnwick::Logging::DebugLogsRequest>) const {
  co_return std::unexpected(not_built("GetDebugLogs"));
}

asio::awaitable<Response<Empty>> HeadService::update_log_level(Request<tarnwick::UpdateLogLevelRequest>) const {
  co_return std::unexpected(not_built("UpdateLogLevel"));
}

asio::awaitable<Response<Empty>> HeadService::shutdown(Request<tarnwick::ShutdownRequest>) const {
  co_return std::unexpected(not_built("Shutdown"));
}

asio::awaitable<Response<tarnwick::CheckShutdownResponse>> HeadService::check_shutdown(Request<tarnwick::CheckShutdownRequest>) const {
  co_return std::unexpected(not_built("CheckShutdown"));
}

}  // namespace tarnwick_desktop::rpc
