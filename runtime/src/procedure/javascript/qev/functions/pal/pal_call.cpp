#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "rpc/src/grpc_codec.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

namespace {

constexpr std::size_t encode_capacity = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

std::string encode_error_debug(const tarnwick_rpc::EncodeError& e) {
  return "EncodeError { required: " + std::to_string(e.required) +
         ", remaining: " + std::to_string(e.remaining) + " }";
}

// One call from start to trailers. It owns itself and is deleted when gRPC reports the end; while
// it lives, it is in its run's registry, so that the run's end cancels it.
class PalCallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                             public javascript::CancellableWork {
 public:
  PalCallReactor(PalCommand command, PalCallDone done, std::shared_ptr<javascript::RunCalls> run_calls)
      : command_(command), done_(std::move(done)), run_calls_(std::move(run_calls)) {}

  void start(const utils::rpc::Client& client, std::string body,
             std::chrono::system_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    client.prepare_context(context_, std::max(left, std::chrono::milliseconds(0)));
    grpc::Slice slice(std::move(body));
    request_ = grpc::ByteBuffer(&slice, 1);
    grpc::GenericStub stub(client.channel());
    stub.PrepareBidiStreamingCall(&context_, pal_method_path(command_), grpc::StubOptions(), this);
    // A run that has already ended gets its call cancelled as it starts.
    if (run_calls_ && !run_calls_->live.add(this)) context_.TryCancel();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&incoming_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the body has ended; OnDone follows with the trailers
    if (failure_) return;
    // The channel admits the largest reply of any call; each command holds to its own limit.
    if (const int limit = pal_max_reply_bytes(command_); incoming_.Length() > static_cast<std::size_t>(limit)) {
      fail(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Received message larger than max (" + std::to_string(incoming_.Length()) + " vs. " +
                            std::to_string(limit) + ")"));
      return;
    }
    // The copy is weighed against the run's bound on replies before it is made.
    std::optional<javascript::ByteShare> held;
    if (run_calls_) {
      held = run_calls_->replies->take(incoming_.Length());
      if (!held) {
        incoming_.Clear();
        fail(reply_bound_result());
        return;
      }
    }
    std::string bytes = tarnwick_rpc::byte_buffer_bytes(incoming_);
    incoming_.Clear();
    if (!first_) {
      first_ = std::move(bytes);
      first_held_ = std::move(held);
    } else {
      // Further messages are read to the end of the body and dropped, but they must decode.
      std::unique_ptr<google::protobuf::Message> extra(pal_command_info(command_).reply.New());
      if (auto decoded = tarnwick_rpc::merge(*extra, bytes); !decoded) {
        fail(tarnwick_rpc::decode_failure_status(decoded.error()));
        return;
      }
    }
    StartRead(&incoming_);
  }

  void OnDone(const grpc::Status& status) override {
    PalCommandResult result;
    if (failure_) {
      result = std::move(*failure_);
    } else if (!status.ok()) {
      result = pal_result_from_status(status);
    } else if (!first_) {
      result = pal_result_from_status(
          grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
    } else {
      result = pal_result_from_reply(command_, *first_);
    }
    first_.reset();
    // The reply's share stays held until its result has been handed on (and, for a script's
    // call, its text posted with a share of its own).
    auto held = std::move(first_held_);
    PalCallDone done = std::move(done_);
    if (auto run_calls = std::move(run_calls_)) {
      run_calls->live.remove_then(this, [this] { delete this; });
    } else {
      delete this;
    }
    done(std::move(result));
  }

  void cancel() override { context_.TryCancel(); }

 private:
  // A message that does not decode ends the call with the codec's text; the stream is cancelled
  // so that nothing more is read.
  void fail(grpc::Status status) { fail(pal_result_from_status(status)); }
  void fail(PalCommandResult result) {
    failure_ = std::move(result);
    first_.reset();
    first_held_.reset();
    context_.TryCancel();
  }

  PalCommand command_;
  PalCallDone done_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer incoming_;
  std::optional<std::string> first_;
  std::optional<javascript::ByteShare> first_held_;
  std::optional<PalCommandResult> failure_;
  std::shared_ptr<javascript::RunCalls> run_calls_;
};

}  // namespace

int pal_max_reply_bytes(PalCommand command) {
  return command == PalCommand::GetPcap ? utils::rpc::largest_receive_bytes
                                        : utils::rpc::default_receive_bytes;
}

PalCommandResult pal_result_from_reply(PalCommand command, std::string_view reply_bytes) {
  std::unique_ptr<google::protobuf::Message> reply(pal_command_info(command).reply.New());
  if (auto decoded = tarnwick_rpc::merge(*reply, reply_bytes); !decoded) {
    return pal_result_from_status(tarnwick_rpc::decode_failure_status(decoded.error()));
  }
  std::string buffer;
  if (auto encoded = tarnwick_rpc::encode_append(*reply, buffer, encode_capacity); !encoded) {
    const auto& e = encoded.error();
    return pal_result_from_error(
        TarnwickError::rpc_encode_error(ForeignError(e.message(), encode_error_debug(e))));
  }
  return pal_result_from_reply_bytes(std::move(buffer));
}

PalCommandResult reply_bound_result() {
  return pal_result_from_error(TarnwickError::specific_script_interpreter_error(javascript::reply_bound_text()));
}

void start_pal_call(const PalCallTarget& target, PalOutgoingRequest request,
                    std::chrono::system_clock::time_point deadline, PalCallDone done,
                    std::shared_ptr<javascript::RunCalls> run_calls) {
  if (!target.client || !target.client->channel()) {
    // Calls are only made once the runtime has its channel; answer rather than crash if not.
    done(pal_result_from_status(grpc::Status(
        grpc::StatusCode::UNKNOWN, "Service was not ready: no channel to the local server")));
    return;
  }
  auto* reactor = new PalCallReactor(request.command, std::move(done), std::move(run_calls));
  reactor->start(*target.client, std::move(request.body), deadline);
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
