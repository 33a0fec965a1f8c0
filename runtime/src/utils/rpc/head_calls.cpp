/*
 * Sends the service states to Head and fetches debug logs from it. update_service_states moves the
 * list into one request and waits for the call, then drops its result. get_debug_logs raises the
 * reply limit, decodes the reply, and turns a failed status into query_status_failure's error. The
 * overloads without a Client take channel_client() at call time.
 */
#include "runtime/src/utils/rpc/head_calls.hpp"

#include "runtime/src/utils/rpc/secrets.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::rpc {

asio::awaitable<void> update_service_states(Client client, std::vector<::tarnwick::ServiceState> states) {
  ::tarnwick::ServiceStateRequest request;
  // Each state is moved into the repeated field in turn, so the request keeps the caller's order
  // and the vector is left with moved-from entries.
  for (auto& state : states) *request.add_service_states() = std::move(state);
  auto call = unary_call<google::protobuf::Empty>(std::move(client), "/tarnwick.Head/UpdateServiceStates", request);
  (void)co_await std::move(call);
}

asio::awaitable<TarnwickResult<std::string>> get_debug_logs(Client client, std::string log_type) {
  ::tarnwick::Logging::DebugLogsRequest request;
  request.mutable_options()->set_log_type(std::move(log_type));
  CallOptions options;
  // Without this the limit would be CallOptions' default_receive_bytes; this call lifts it to the
  // cap that unary_call_raw allows.
  options.max_receive_bytes = largest_receive_bytes;
  auto call = unary_call<::tarnwick::Logging::DebugLogsResponse>(std::move(client), "/tarnwick.Head/GetDebugLogs",
                                                                  request, options);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(query_status_failure(reply.error()));
  co_return std::move(*reply->mutable_result());
}

asio::awaitable<void> update_service_states(std::vector<::tarnwick::ServiceState> states) {
  auto call = update_service_states(channel_client(), std::move(states));
  co_await std::move(call);
}
asio::awaitable<TarnwickResult<std::string>> get_debug_logs(std::string log_type) {
  auto call = get_debug_logs(channel_client(), std::move(log_type));
  co_return co_await std::move(call);
}

}  // namespace tarnwick::utils::rpc
