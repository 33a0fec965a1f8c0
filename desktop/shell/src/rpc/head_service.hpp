// The desktop shell's `Head` service: what the runtime asks of the desktop (messages and service
// states for the user, secrets, the settings store, the provisioned device, device facts, logs).
//
// One instance serves every call of the local RPC server, from several threads at once; state that
// operations share is guarded where it lives. Every operation is a coroutine on the server's
// executor and yields the reply or the status the call ends with; no operation sets reply
// metadata. Each family of operations has a file of its own in this folder (`head_service_messages`,
// `head_service_secrets`, `head_service_device`).
#pragma once

#include "desktop/shell/src/rpc/debug_logs_builder.hpp"
#include "desktop/shell/src/shell/app_handle.hpp"
#include "pal/src/rpc/service/pal_service.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tarnwick_desktop::rpc {

using pal::rpc::service::Empty;
using pal::rpc::service::Metadata;
using pal::rpc::service::Request;
using pal::rpc::service::Response;

class HeadService {
 public:
  // Registers the handler of the front end's "app-live" event and returns the service holding the
  // application handle. Work that may wait on other calls (the log archives, made one at a time)
  // goes to `blocking`.
  static HeadService create(AppHandle app, asio::any_io_executor blocking);

  const AppHandle& app() const { return app_; }

  // Messages, errors, warnings and service states.
  asio::awaitable<Response<Empty>> create_message(Request<tarnwick::CreateMessageRequest> request) const;
  asio::awaitable<Response<Empty>> create_warning(Request<tarnwick::WarningMessage::CreateMessageRequest> request) const;
  asio::awaitable<Response<Empty>> clear_warning(Request<tarnwick::WarningMessage::ClearMessageRequest> request) const;
  asio::awaitable<Response<Empty>> create_error(Request<tarnwick::ErrorMessage::CreateMessageRequest> request) const;
  asio::awaitable<Response<Empty>> clear_error(Request<tarnwick::ErrorMessage::ClearMessageRequest> request) const;
  asio::awaitable<Response<Empty>> update_service_states(Request<tarnwick::ServiceStateRequest> request) const;

  // Secrets, the key-value store and the provisioned device.
  asio::awaitable<Response<tarnwick::GetKeyValueResponse>> get_secret(Request<tarnwick::GetKeyValuePayload> request) const;
  asio::awaitable<Response<Empty>> set_secret(Request<tarnwick::SetKeyValuePayload> request) const;
  asio::awaitable<Response<tarnwick::GetKeyValueResponse>> get_key_value(Request<tarnwick::GetKeyValuePayload> request) const;
  asio::awaitable<Response<Empty>> set_key_value(Request<tarnwick::SetKeyValuePayload> request) const;
  asio::awaitable<Response<Empty>> delete_provisioned_device(Request<Empty> request) const;
  asio::awaitable<Response<Empty>> update_provisioned_device(Request<tarnwick::UpdateProvisionedDeviceRequest> request) const;

  // Device context, system information, activity, debug logs, log level and shutdown.
  asio::awaitable<Response<tarnwick::GetDeviceContextResponse>> get_device_context(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::GetSystemInformationResponse>> get_system_information(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::AppActivity>> get_app_activity(Request<Empty> request) const;
  asio::awaitable<Response<tarnwick::Logging::DebugLogsResponse>> get_debug_logs(Request<tarnwick::Logging::DebugLogsRequest> request) const;
  asio::awaitable<Response<Empty>> update_log_level(Request<tarnwick::UpdateLogLevelRequest> request) const;
  asio::awaitable<Response<Empty>> shutdown(Request<tarnwick::ShutdownRequest> request) const;
  asio::awaitable<Response<tarnwick::CheckShutdownResponse>> check_shutdown(Request<tarnwick::CheckShutdownRequest> request) const;

 private:
  // Every log file, or the log type's files merged into one, with the debug context; what the
  // one archive builder makes.
  static DebugLogsBuilder::Result debug_logs_archive(const DebugLogsBuilder::Request& request,
                                                     const std::function<bool()>& stopped);

  HeadService(AppHandle app, std::shared_ptr<DebugLogsBuilder> archives)
      : app_(std::move(app)), archives_(std::move(archives)) {}

  AppHandle app_;
  std::shared_ptr<DebugLogsBuilder> archives_;
};

}  // namespace tarnwick_desktop::rpc
