/*
 * Runs one generic unary gRPC call without blocking the caller's executor. wait_ready reads the
 * channel state and, while the channel is connecting, parks the coroutine on a NotifyOnStateChange
 * watch. unary_call_raw then starts the call with what is left of the same deadline. Both steps
 * use async_initiate with a heap tag that the shared completion thread fires and deletes, and
 * PostingHandler posts the result back to the awaiting coroutine's executor.
 */
#include "runtime/src/utils/rpc/unary_call.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/async_unary_call.h>

#include <memory>
#include <string_view>
#include <utility>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/rpc/completion_pump.hpp"

namespace tarnwick::utils::rpc {

namespace {

using Clock = std::chrono::system_clock;

// Resumes with true when the channel leaves `last`, false when the deadline passes first.
template <class Handler>
class StateChangeTag final : public detail::PumpTag {
 public:
  StateChangeTag(Handler handler, std::shared_ptr<grpc::Channel> channel)
      : handler_(std::move(handler)), channel_(std::move(channel)) {}
  void complete(bool ok) override { handler_.post(ok); }

 private:
  detail::PostingHandler<Handler, bool> handler_;
  std::shared_ptr<grpc::Channel> channel_;  // outlives the watch
};

// The asynchronous starts below are plain functions handing a named initiation object to
// async_initiate: GCC 12 destroys a lambda's captures twice when the lambda is a temporary inside a
// co_await expression of a coroutine, and so it does for any
// temporary object built in such an expression.
struct StateChangeInit {
  std::shared_ptr<grpc::Channel> channel;
  grpc_connectivity_state last;
  Clock::time_point deadline;

  template <class Handler>
  void operator()(Handler handler) const {
    // From here on the tag owns the handler. The completion thread deletes the tag after
    // complete(), so nothing may touch tag once the watch is queued.
    auto* tag = new StateChangeTag<Handler>(std::move(handler), channel);
    channel->NotifyOnStateChange(last, deadline, &detail::completion_queue(),
                                 static_cast<detail::PumpTag*>(tag));
  }
};

// Suspends the awaiting coroutine until the pump posts the watch's bool back to its executor.
asio::awaitable<bool> state_change(std::shared_ptr<grpc::Channel> channel,
                                   grpc_connectivity_state last, Clock::time_point deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      StateChangeInit{std::move(channel), last, deadline}, asio::use_awaitable);
}

template <class Handler>
class UnaryCallTag final : public detail::PumpTag {
 public:
  UnaryCallTag(Handler handler, const Client& client, int max_receive_bytes)
      : handler_(std::move(handler)), channel_(client.channel()), max_receive_bytes_(max_receive_bytes) {}

  void start(const std::string& path, const grpc::ByteBuffer& request,
             std::optional<std::chrono::milliseconds> deadline, const Client& client) {
    // context_ is a member because gRPC uses it until Finish's tag comes back, and the tag is
    // deleted only after that.
    client.prepare_context(context_, deadline);
    grpc::GenericStub stub(channel_);
    reader_ = stub.PrepareUnaryCall(&context_, path, request, &detail::completion_queue());
    reader_->StartCall();
    // Finish queues this tag; from then on only the completion thread touches it, through
    // complete().
    reader_->Finish(&reply_, &status_, static_cast<detail::PumpTag*>(this));
  }

  // The bool is not read; the status and the reply decide the result. The status is checked first,
  // so a failed call never reaches the size check. For example, an OK reply of 5000000 bytes with
  // a limit of 4194304 ends as RESOURCE_EXHAUSTED with "(5000000 vs. 4194304)".
  void complete(bool) override {
    if (grpc::Status status = unary_reply_status(std::move(status_), reply_); !status.ok()) {
      handler_.post(std::unexpected(std::move(status)));
      return;
    }
    if (reply_.Length() > static_cast<std::size_t>(max_receive_bytes_)) {
      handler_.post(std::unexpected(grpc::Status(
          grpc::StatusCode::RESOURCE_EXHAUSTED,
          "Received message larger than max (" + std::to_string(reply_.Length()) + " vs. " +
              std::to_string(max_receive_bytes_) + ")")));
      return;
    }
    handler_.post(std::move(reply_));
  }

 private:
  detail::PostingHandler<Handler, RawReply> handler_;
  std::shared_ptr<grpc::Channel> channel_;
  int max_receive_bytes_;
  grpc::ClientContext context_;
  grpc::ByteBuffer reply_;
  grpc::Status status_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader_;
};

struct UnaryCallInit {
  Client client;
  std::string path;
  grpc::ByteBuffer request;
  // This is what remained of the deadline after wait_ready, not the caller's full timeout.
  std::chrono::milliseconds timeout;
  int max_receive_bytes;

  template <class Handler>
  void operator()(Handler handler) const {
    auto* tag = new UnaryCallTag<Handler>(std::move(handler), client, max_receive_bytes);
    tag->start(path, request, timeout, client);
  }
};

asio::awaitable<RawReply> start_call(UnaryCallInit init) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(RawReply)>(std::move(init),
                                                                             asio::use_awaitable);
}

}  // namespace

// GetState(true) also asks an idle channel to start connecting. READY succeeds at once, and
// TRANSIENT_FAILURE or SHUTDOWN fail at once without waiting. Any other state waits for a change,
// and the loop then reads the new state.
asio::awaitable<grpc::Status> wait_ready(Client client, Clock::time_point deadline) {
  const auto& channel = client.channel();
  for (;;) {
    grpc_connectivity_state state = channel->GetState(true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return grpc::Status::OK;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        co_return grpc::Status(grpc::StatusCode::UNKNOWN,
                               "Service was not ready: the connection to the service failed");
      case GRPC_CHANNEL_SHUTDOWN:
        co_return grpc::Status(grpc::StatusCode::UNKNOWN,
                               "Service was not ready: the channel is shut down");
      default:
        break;
    }
    // A watch that reaches the deadline returns false, so the whole wait is bounded by the one
    // deadline passed in.
    if (!co_await state_change(channel, state, deadline))
      co_return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
}

grpc::Status unary_reply_status(grpc::Status status, const grpc::ByteBuffer& reply) {
  const grpc::Status missing(grpc::StatusCode::INTERNAL, "Missing response message.");
  if (!status.ok()) {
    // gRPC's own wording for an OK trailer without a message.
    if (status.error_code() == grpc::StatusCode::INTERNAL &&
        status.error_message() == "No message returned for unary request")
      return missing;
    return status;
  }
  // An OK status with an invalid reply buffer is the other way a missing message shows up.
  return reply.Valid() ? status : missing;
}

asio::awaitable<RawReply> unary_call_raw(Client client, std::string path,
                                         grpc::ByteBuffer request, CallOptions options) {
  // One deadline covers both the readiness wait and the call itself.
  const auto timeout = options.deadline.value_or(client.call_deadline());
  const auto deadline = Clock::now() + timeout;
  if (grpc::Status ready = co_await wait_ready(client, deadline); !ready.ok())
    co_return std::unexpected(std::move(ready));
  // What is left of the deadline after the readiness wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // For example, a 5000 ms timeout with a 4200 ms wait leaves 800 ms. If the wait used everything,
  // left would be zero or negative, so it is raised to 1 ms and the call is still made with a
  // positive timeout.
  if (left.count() < 1) left = std::chrono::milliseconds(1);
  // The caller's limit is capped: asking for more than largest_receive_bytes gets
  // largest_receive_bytes.
  const int limit = std::min(options.max_receive_bytes, largest_receive_bytes);
  // Named, not a temporary inside the co_await expression (see above).
  UnaryCallInit init{std::move(client), std::move(path), std::move(request), left, limit};
  auto call = start_call(std::move(init));
  RawReply reply = co_await std::move(call);
  co_return reply;
}

std::string_view status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Values outside the known codes read as "Unknown", the same as UNKNOWN itself.
    default: return "Unknown";
  }
}

std::string status_text(const grpc::Status& status) {
  debug::Struct record("Status");
  record.field("code", status_code_name(status.error_code()));
  // A CANCELLED status with no message or details records only its code, Cancelled.
  if (!status.error_message().empty()) record.field("message", debug::str(status.error_message()));
  if (!status.error_details().empty()) record.field("details", debug::str(status.error_details()));
  return record.finish();
}

}  // namespace tarnwick::utils::rpc
