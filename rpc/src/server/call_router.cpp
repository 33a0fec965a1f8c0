/*
 * Admits, routes and runs every call of the local server. CreateReactor checks the bearer token
 * and then the path, and answers a refusal with a FixedReply. An accepted call gets a
 * MethodReactor, which reads request messages into its MethodCall on gRPC's threads and, at
 * half-close, posts the operation to the call's own strand. The reactor and the strand-side work
 * share one CallState through shared_ptr. Its mutex, `finished` flag and reactor pointer let at
 * most one of the reply, the deadline, a cancellation or a refusal call Finish, and none after
 * OnDone.
 */
#include "rpc/src/server/call_router.hpp"

#include "rpc/src/server/bearer_token.hpp"

#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/memory_release.hpp"
#include "runtime/src/utils/printable.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace tarnwick_rpc::server {
namespace {

constexpr std::string_view log_target = "tarnwick_rpc::server";
// The most often a refused call is logged, and the most of its path a warning shows.
constexpr auto refused_call_warning_interval = std::chrono::minutes(1);
constexpr std::size_t refused_call_path_bytes = 256;

// A string_ref is copied by its pointer and size, because it is not a null-terminated string.
std::string to_string(grpc::string_ref ref) { return std::string(ref.data(), ref.size()); }

// A call answered at once, without reading its request.
class FixedReply final : public grpc::ServerGenericBidiReactor {
 public:
  // Finish runs in the constructor and no read is ever started, so the request body is never read;
  // the reactor deletes itself when gRPC reports the call done.
  explicit FixedReply(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

class MethodReactor;

// What a call's operation shares with its reactor. The reactor goes away in OnDone, possibly while
// the operation is still unwinding after a cancellation; the state lives until both are done.
// `mutex` orders the reactor's operations (reads, the one Finish) between gRPC's threads and the
// strand; the cancellation signal and the timer are used on the strand only.
struct CallState {
  // `deadline` is built from `strand`, which works only because `strand` is declared before it;
  // reordering the fields would hand the timer an unconstructed strand.
  CallState(asio::any_io_executor executor, std::unique_ptr<MethodCall> call)
      : strand(asio::make_strand(std::move(executor))), deadline(strand), method(std::move(call)) {}

  std::recursive_mutex mutex;
  // Set in the constructor and cleared in OnDone; finish checks it, so a strand-side handler never
  // reaches a deleted reactor.
  MethodReactor* reactor = nullptr;
  bool finished = false;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer deadline;
  asio::cancellation_signal cancel;
  std::unique_ptr<MethodCall> method;
};

class MethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  MethodReactor(grpc::GenericCallbackServerContext* context, std::unique_ptr<MethodCall> call,
                asio::any_io_executor executor, std::chrono::milliseconds request_timeout,
                tarnwick::utils::memory::ReleaseAfterBurst release)
      : state_(std::make_shared<CallState>(std::move(executor), std::move(call))), release_(std::move(release)) {
    // The metadata is copied into owned strings, so it can be moved to the operation and outlive
    // this reactor.
    for (const auto& [key, value] : context->client_metadata())
      metadata_.emplace_back(to_string(key), to_string(value));

    // The lock is held for the rest of the constructor, so a read completion, or a deadline that
    // fires at once on another thread, waits until the reactor has started.
    std::lock_guard lock(state_->mutex);
    state_->reactor = this;
    auto encoding = context->client_metadata().find("grpc-encoding");
    // Only the exact value "identity" passes; any other name that core lets through is refused,
    // with a trailer naming identity as the accepted encoding.
    if (encoding != context->client_metadata().end() && encoding->second != "identity") {
      context->AddTrailingMetadata("grpc-accept-encoding", "identity");
      finish(*state_, grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                   fmt::format("Content is compressed with `{}` which isn't supported",
                                               to_string(encoding->second))));
      // Returning here leaves the call without a timer or a read; the Finish alone ends it.
      return;
    }
    start_deadline(state_, deadline_of(context->deadline(), request_timeout));
    StartRead(&read_buffer_);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(state_->mutex);
    // The deadline or a cancellation may already have finished the call; then no further read is
    // started.
    if (state_->finished) return;
    if (ok) {
      // Each message is checked and handed to the MethodCall, then the buffer is cleared for the
      // next read, so the body is read to its half-close even though only the first message is
      // kept.
      if (auto refused = check_message()) {
        finish(*state_, *refused);
        return;
      }
      read_buffer_.Clear();
      StartRead(&read_buffer_);
      return;
    }
    // The client half-closed: the request is complete.
    if (!state_->method->has_message()) {
      finish(*state_, grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    // metadata_ is moved out here, once, because the operation starts only at this point.
    start_operation(state_, std::move(metadata_));
  }

  void OnCancel() override {
    // The signal may be emitted only on the strand, so the work is posted there. The lambda
    // captures the shared state, not the reactor, so it stays valid after OnDone.
    asio::post(state_->strand, [state = state_] {
      state->cancel.emit(asio::cancellation_type::terminal);
      std::lock_guard lock(state->mutex);
      finish(*state, grpc::Status::CANCELLED);
    });
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->reactor = nullptr;
      // Setting `finished` with the reactor pointer cleared makes every later finish a no-op, so
      // an operation still unwinding cannot touch this deleted reactor.
      state_->finished = true;
    }
    // The buffers of a large request or reply (and their copies) are freed by now.
    if (large_request_ || reply_.Length() >= tarnwick::utils::memory::ReleaseAfterBurst::large_bytes) release_.note();
    // Cancelling the timer gives its wait handler an error code, so the handler returns without
    // emitting or finishing; the captured state lives until that handler and the operation are
    // done.
    asio::post(state_->strand, [state = state_] { state->deadline.cancel(); });
    delete this;
  }

  // Ends the call with `status`, once; later calls do nothing. Holds the state's mutex.
  static void finish(CallState& state, const grpc::Status& status) {
    // `finished` lets the first status win; a null reactor means OnDone has already run.
    if (state.finished || state.reactor == nullptr) return;
    state.finished = true;
    state.reactor->Finish(status);
  }

  static void finish_with_reply(CallState& state, grpc::ByteBuffer reply) {
    if (state.finished || state.reactor == nullptr) return;
    state.finished = true;
    // The reply is kept in the reactor because StartWriteAndFinish takes a pointer that must stay
    // valid until the write completes; OnDone also reads its length.
    state.reactor->reply_ = std::move(reply);
    state.reactor->StartWriteAndFinish(&state.reactor->reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

 private:
  // When the call must end: at the request time-out, or earlier at the client's own deadline. A call
  // ended by the client's deadline is answered as gRPC answers one (DEADLINE_EXCEEDED), so that the
  // client sees the same status whichever of its timer and ours fires first.
  struct CallDeadline {
    std::chrono::steady_clock::duration after;
    grpc::Status status;
  };

  static CallDeadline deadline_of(std::chrono::system_clock::time_point client_deadline,
                                  std::chrono::milliseconds timeout) {
    // Without a client deadline the call ends after the request time-out with CANCELLED "Timeout
    // expired".
    CallDeadline ends{timeout, grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired")};
    // A client that sent no deadline shows as time_point::max.
    if (client_deadline != std::chrono::system_clock::time_point::max()) {
      // A client deadline 5 s away gives 5 s, which is shorter than 60 s, so it wins with
      // DEADLINE_EXCEEDED; a deadline already past is clamped to zero, so the timer fires at once.
      auto left = std::max<std::chrono::steady_clock::duration>(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(client_deadline -
                                                                          std::chrono::system_clock::now()),
          std::chrono::steady_clock::duration::zero());
      if (left < ends.after) ends = {left, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")};
    }
    return ends;
  }

  static void start_deadline(const std::shared_ptr<CallState>& state, CallDeadline ends) {
    asio::post(state->strand, [state, ends = std::move(ends)] {
      state->deadline.expires_after(ends.after);
      state->deadline.async_wait([state, status = ends.status](std::error_code ec) {
        // An error code means OnDone cancelled the timer; otherwise the operation is stopped
        // first, then the call ends with the deadline's status.
        if (ec) return;
        state->cancel.emit(asio::cancellation_type::terminal);
        std::lock_guard lock(state->mutex);
        finish(*state, status);
      });
    });
  }

  std::optional<grpc::Status> check_message() {
    std::size_t length = read_buffer_.Length();
    // The flag is set even for a message refused just below, so OnDone still notes the large
    // buffer.
    if (length >= tarnwick::utils::memory::ReleaseAfterBurst::large_bytes) large_request_ = true;
    // 4194304 bytes pass; 4194305 are refused here with OUT_OF_RANGE.
    if (length > max_request_message_bytes) {
      return grpc::Status(
          grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                      length, max_request_message_bytes));
    }
    return state_->method->take_message(read_buffer_);
  }

  // The cancellation slot is bound on the strand, where the signal is emitted.
  static void start_operation(const std::shared_ptr<CallState>& state, MetadataEntries metadata) {
    asio::post(state->strand, [state, metadata = std::move(metadata)]() mutable {
      {
        std::lock_guard lock(state->mutex);
        // The call may have ended before the strand ran this, for example by deadline or
        // cancellation; then the operation is never started.
        if (state->finished) return;
      }
      // The operation is spawned on the strand with the call's cancellation slot bound, so a later
      // `terminal` emit reaches its awaits. The completion handler ends the call through finish:
      // an exception becomes a logged INTERNAL "Internal error", a reply is written, and a status
      // is sent as it is. A result arriving after the call ended is dropped.
      asio::co_spawn(
          state->strand, state->method->run(std::move(metadata)),
          asio::bind_cancellation_slot(
              state->cancel.slot(), [state](std::exception_ptr failure, EncodedReply reply) {
                std::lock_guard lock(state->mutex);
                if (failure) {
                  // An exception not derived from std::exception keeps this text.
                  std::string what = "unknown exception";
                  try {
                    std::rethrow_exception(failure);
                  } catch (const std::exception& e) {
                    what = e.what();
                  } catch (...) {
                  }
                  tarnwick::log::error(log_target, "Operation failed with an exception",
                                       {{"error", what}});
                  finish(*state, grpc::Status(grpc::StatusCode::INTERNAL, "Internal error"));
                } else if (reply) {
                  finish_with_reply(*state, std::move(*reply));
                } else {
                  finish(*state, reply.error());
                }
              }));
    });
  }

  std::shared_ptr<CallState> state_;
  MetadataEntries metadata_;
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer reply_;
  tarnwick::utils::memory::ReleaseAfterBurst release_;
  bool large_request_ = false;
};

}  // namespace

// With no '?', find returns npos and the whole target is kept: "/tarnwick.Pal/Curl?x=1" gives
// "/tarnwick.Pal/Curl".
std::string_view path_without_query(std::string_view target) {
  return target.substr(0, target.find('?'));
}

CallRouter::CallRouter(std::vector<ServiceTable> services, RouterSettings settings, asio::any_io_executor executor,
                       const tarnwick::utils::MonotonicClock& clock)
    : services_(std::move(services)),
      settings_(std::move(settings)),
      executor_(std::move(executor)),
      release_(executor_),
      refused_calls_(refused_call_warning_interval, clock) {}

// The first service whose prefix matches decides. A path under that prefix that names no method
// gives nullptr without trying later tables.
const MethodFactory* CallRouter::find(std::string_view path) const {
  for (const auto& service : services_) {
    if (path.starts_with(service.prefix())) return service.find(path);
  }
  return nullptr;
}

grpc::ServerGenericBidiReactor* CallRouter::CreateReactor(grpc::GenericCallbackServerContext* context) {
  const auto& metadata = context->client_metadata();
  auto authorization = metadata.find("authorization");
  // A missing header and a wrong token are treated alike.
  if (authorization == metadata.end() ||
      !bearer_matches(std::string_view(authorization->second.data(), authorization->second.size()),
                      settings_.token)) {
    // A warning is written only when the throttle hands back a count; every such call is refused
    // either way.
    if (auto refused = refused_calls_.note()) {
      tarnwick::log::warn(log_target, "Refused calls without a valid bearer token",
                          {{"count", std::to_string(*refused)},
                           {"path", tarnwick::utils::escape_controls(context->method(), refused_call_path_bytes)}});
    }
    return new FixedReply(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Missing or invalid bearer token"));
  }
  const MethodFactory* factory = find(path_without_query(context->method()));
  if (factory == nullptr) return new FixedReply(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  // Each call gets a fresh MethodCall from the factory, so kept request messages are never shared
  // between calls.
  return new MethodReactor(context, (*factory)(), executor_, settings_.request_timeout, release_);
}

}  // namespace tarnwick_rpc::server
