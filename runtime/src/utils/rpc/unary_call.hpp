// One unary call to Pal or Head, awaited on the caller's executor.
//
// Public API:
//   - unary_call_raw(client, path, request bytes, options): waits until the channel is ready,
//     sends the bytes on `path` ("/tarnwick.Pal/GetWifiContext") through the generic stub and
//     yields the reply bytes or a grpc::Status. The event loop is never blocked: gRPC completes the
//     call on the runtime's completion thread, which posts the result to the awaiting coroutine's
//     executor.
//   - unary_call<Reply>(client, path, request, options): the same with messages encoded and
//     decoded by the rpc codec (a reply that fails to decode is INTERNAL with the codec's text).
//   - wait_ready(client, deadline): the readiness step alone.
//   - status_text(status): how a failed call's status is shown in error texts.
//
// Every call carries the client's bearer token and a deadline (the client's default, or the one in
// CallOptions); a call that runs past it ends with DEADLINE_EXCEEDED. Failures:
//   - channel cannot become ready: UNKNOWN, "Service was not ready: " and the reason;
//   - OK without a reply message: INTERNAL, "Missing response message.";
//   - a reply larger than the call's limit: RESOURCE_EXHAUSTED;
//   - anything else: the status from the server or the transport, unchanged.
// Nothing here logs or retries.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "rpc/src/grpc_codec.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::utils::rpc {

struct CallOptions {
  // Overrides the client's default deadline.
  std::optional<std::chrono::milliseconds> deadline;
  // The largest reply accepted; at most largest_receive_bytes.
  int max_receive_bytes = default_receive_bytes;
};

using RawReply = std::expected<grpc::ByteBuffer, grpc::Status>;
template <class M>
using CallResult = std::expected<M, grpc::Status>;

asio::awaitable<grpc::Status> wait_ready(Client client,
                                         std::chrono::system_clock::time_point deadline);

asio::awaitable<RawReply> unary_call_raw(Client client, std::string path,
                                         grpc::ByteBuffer request, CallOptions options = {});

namespace detail {
template <class Reply>
asio::awaitable<CallResult<Reply>> decode_reply(asio::awaitable<RawReply> call) {
  RawReply raw = co_await std::move(call);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto decoded = tarnwick_rpc::decode_byte_buffer<Reply>(*raw);
  if (!decoded) co_return std::unexpected(tarnwick_rpc::decode_failure_status(decoded.error()));
  co_return std::move(*decoded);
}
}  // namespace detail

// The request is encoded before this returns, so it need not outlive the call.
template <class Reply>
asio::awaitable<CallResult<Reply>> unary_call(Client client, std::string path,
                                              const google::protobuf::Message& request,
                                              CallOptions options = {}) {
  return detail::decode_reply<Reply>(unary_call_raw(
      std::move(client), std::move(path), tarnwick_rpc::encode_byte_buffer(request), options));
}

// How a finished unary call on the asynchronous generic reader ended: its status, except that a
// stream that ended OK without a reply message is INTERNAL, "Missing response message." (however
// gRPC reported it).
grpc::Status unary_reply_status(grpc::Status status, const grpc::ByteBuffer& reply);

// The status as error texts show it: `Status { code: Unavailable, message: "..." }`, with the
// message and details only when not empty.
std::string status_text(const grpc::Status& status);
// The code's name in capitalised words ("DeadlineExceeded").
std::string_view status_code_name(grpc::StatusCode code);

}  // namespace tarnwick::utils::rpc
