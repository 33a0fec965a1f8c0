// Messages, errors, warnings and service states: what the runtime tells the user. The notices go
// through the front-end messenger; the service states go straight to the front end. None fails.
#include "desktop/shell/src/rpc/head_service.hpp"

#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* messages_log_target = "tarnwick_desktop::rpc::head_service";
using pal::rpc::service::request_debug_text;
namespace messenger = front_end_messenger;

template <class M>
void trace_request(const char* text, const Request<M>& request) {
  if (tarnwick::log::enabled(tarnwick::log::Level::Trace, messages_log_target)) {
    tarnwick::log::trace(messages_log_target, text + request_debug_text(request));
  }
}

std::string service_states_json(const tarnwick::ServiceStateRequest& request) {
  tarnwick::json::Writer w;
  w.begin_array();
  for (const auto& s : request.service_states()) {
    w.begin_object();
    w.key("service_uid").string(s.service_uid());
    w.key("service_title").string(s.service_title());
    w.key("service_category").string(s.service_category());
    w.key("state").string(s.state());
    w.key("state_description").string(s.state_description());
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace

asio::awaitable<Response<Empty>> HeadService::create_error(Request<tarnwick::ErrorMessage::CreateMessageRequest> request) const {
  trace_request("Received Create Error request: ", request);
  messenger::send_runtime_error(static_cast<std::int32_t>(request.message.message()));
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::clear_error(Request<tarnwick::ErrorMessage::ClearMessageRequest> request) const {
  messenger::send_runtime_error_resolved(static_cast<std::int32_t>(request.message.message()));
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::create_warning(Request<tarnwick::WarningMessage::CreateMessageRequest> request) const {
  trace_request("Received Create Warning request: ", request);
  messenger::send_warning(static_cast<std::int32_t>(request.message.message()));
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::clear_warning(Request<tarnwick::WarningMessage::ClearMessageRequest> request) const {
  messenger::send_warning_resolved(static_cast<std::int32_t>(request.message.message()));
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::create_message(Request<tarnwick::CreateMessageRequest> request) const {
  trace_request("Received Create Message Request: ", request);
  messenger::send_configured();  // the request's value plays no part
  co_return Empty();
}

asio::awaitable<Response<Empty>> HeadService::update_service_states(Request<tarnwick::ServiceStateRequest> request) const {
  trace_request("Received Service States request: ", request);
  // A list no front end takes is lost: the runtime sends the whole list again with its next call.
  (void)app_.emit("service_states", service_states_json(request.message));
  co_return Empty();
}

}  // namespace tarnwick_desktop::rpc
