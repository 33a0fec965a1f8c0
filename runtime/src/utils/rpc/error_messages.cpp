/*
 * Sends the desktop's error and warning states. Each of the four Client calls puts the code into
 * one request type, sends it on its Head path through unary_call, and waits for the outcome
 * without reading it. The overloads without a Client fetch channel_client() on every call and
 * forward to the Client versions.
 */
#include "runtime/src/utils/rpc/error_messages.hpp"

#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::rpc {

namespace {

// The caller supplies Request and Code and pairs each request type with its own code type and its
// own path.
template <class Request, class Code>
asio::awaitable<void> notify(Client client, const char* path, Code code) {
  Request request;
  request.set_message(code);
  // The outcome is deliberately dropped: see the header.
  auto call = unary_call<google::protobuf::Empty>(std::move(client), path, request);
  (void)co_await std::move(call);
}

}  // namespace

asio::awaitable<void> create_error(Client client, ErrorCode code) {
  co_await notify<::tarnwick::ErrorMessage::CreateMessageRequest>(
      client, "/tarnwick.Head/CreateError", code);
}
asio::awaitable<void> clear_error(Client client, ErrorCode code) {
  co_await notify<::tarnwick::ErrorMessage::ClearMessageRequest>(
      client, "/tarnwick.Head/ClearError", code);
}
asio::awaitable<void> create_warning(Client client, WarningCode code) {
  co_await notify<::tarnwick::WarningMessage::CreateMessageRequest>(
      client, "/tarnwick.Head/CreateWarning", code);
}
asio::awaitable<void> clear_warning(Client client, WarningCode code) {
  co_await notify<::tarnwick::WarningMessage::ClearMessageRequest>(
      client, "/tarnwick.Head/ClearWarning", code);
}

asio::awaitable<void> create_error(ErrorCode code) { co_await create_error(channel_client(), code); }
asio::awaitable<void> clear_error(ErrorCode code) { co_await clear_error(channel_client(), code); }
asio::awaitable<void> create_warning(WarningCode code) {
  co_await create_warning(channel_client(), code);
}
asio::awaitable<void> clear_warning(WarningCode code) {
  co_await clear_warning(channel_client(), code);
}

}  // namespace tarnwick::utils::rpc
