/*
 * Reads and writes the desktop's secrets through Head unary calls. A failed call's status becomes
 * an RpcQueryStatusFailure error whose text comes from status_text. get_secret tells an absent
 * value apart from a stored one. set_secret clears its request right after it is encoded, so the
 * value is not kept while the call waits.
 */
#include "runtime/src/utils/rpc/secrets.hpp"

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::rpc {

TarnwickError query_status_failure(const grpc::Status& status) {
  std::string text = status_text(status);
  // The same status text fills both parts of the ForeignError.
  return TarnwickError::rpc_query_status_failure(ForeignError(text, text));
}

asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(Client client, std::string key) {
  ::tarnwick::GetKeyValuePayload request;
  request.set_key(std::move(key));
  auto call = unary_call<::tarnwick::GetKeyValueResponse>(std::move(client), "/tarnwick.Head/GetSecret",
                                                          request);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(query_status_failure(reply.error()));
  // A reply without the value field means nothing is stored under the key. That gives an empty
  // optional, not an error.
  if (!reply->has_value()) co_return std::optional<std::string>();
  // Moved out, not copied: the reply keeps no copy of the secret.
  co_return std::optional<std::string>(std::move(*reply->mutable_value()));
}

asio::awaitable<TarnwickResult<void>> set_secret(Client client, std::string key, std::string value) {
  ::tarnwick::SetKeyValuePayload request;
  request.set_key(std::move(key));
  request.set_value(std::move(value));
  auto call = unary_call<google::protobuf::Empty>(std::move(client), "/tarnwick.Head/SetSecret", request);
  // The request holds the value only until it is encoded.
  ::tarnwick_rpc::wipe_secret_fields(request);
  // unary_call has already encoded the request into its own buffer, so wiping and clearing here
  // does not change what is sent.
  request.Clear();
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(query_status_failure(reply.error()));
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(std::string key) {
  return get_secret(channel_client(), std::move(key));
}
asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) {
  return set_secret(channel_client(), std::move(key), std::move(value));
}

}  // namespace tarnwick::utils::rpc
