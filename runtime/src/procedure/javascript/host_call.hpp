// Asynchronous host functions: how a host function hands a script a promise and settles it later,
// from any thread.
//
// A script's engine lives on the interpreter's own thread, and nothing else may touch it. A host
// function that does slow work (a gRPC call, a DNS query) therefore:
//
//   1. is a plain QuickJS C function, registered with `host_fn::define_global_function` (or, for
//      `_tarnwickCallPal`, passed as `HostServices::call_pal`), that checks its arguments and then
//      calls `begin_host_call`;
//   2. receives, on the interpreter's thread, a `HostCallCompletion` for the promise the script
//      now holds, starts its work elsewhere (a gRPC callback, an Asio task...) and returns at once;
//   3. later calls exactly one of `resolve_text`, `resolve_with` or `reject` on the completion, from
//      whatever thread the work finished on. The outcome is posted back to the interpreter's thread,
//      which settles the promise while it drives the script's jobs and frees the promise functions.
//
// Example, a function `_hostEcho(text)` that answers after some work:
//
//   JSValue echo(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
//     if (!host_fn::check_argc(ctx, argc, 1)) return JS_EXCEPTION;  // host_function.hpp
//     auto text = host_fn::to_text(ctx, argv[0]);                   // strict: strings only
//     if (!text) return JS_EXCEPTION;
//     return begin_host_call(ctx, [t = std::move(*text)](HostCallCompletion done) mutable {
//       start_work(t, done.deadline(), [done = std::move(done)](std::string answer) mutable {
//         done.resolve_text(std::move(answer));   // any thread
//       });
//     });
//   }
//
// Time budget: every call carries the deadline of the run it belongs to (`deadline()`,
// `remaining()`): the run's outer deadline, its script time-out plus 10 s. Give the same deadline to
// the work behind the call (for a gRPC call, as its deadline). A call still outstanding at that
// moment is rejected by the interpreter with `kOuterDeadlineText`, so one stuck call cannot hold
// the run for longer.
//
// Lifetime: a completion may outlive its interpreter. Completing it after the interpreter is gone
// (or after the call was rejected at the deadline) does nothing. A completion destroyed without
// being completed rejects its promise with `kDroppedCallText`, so a forgotten call ends at once
// instead of at the deadline.
#pragma once

#include <quickjs.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::procedure::javascript {

// The rejection of a call still outstanding at the run's outer deadline: the status text of a
// call whose deadline expired.
inline constexpr const char* kOuterDeadlineText =
    "code: 'Deadline expired before operation could complete', message: Deadline Exceeded";
// The rejection of a call whose completion was dropped without an outcome.
inline constexpr const char* kDroppedCallText = "Host call ended without a result";

namespace detail {
struct CallMailbox;
}

class HostCallCompletion {
 public:
  using Clock = std::chrono::steady_clock;
  // Builds the resolution value on the interpreter's thread. It returns a new value (owned by the
  // caller), or JS_EXCEPTION with the engine's exception pending, which then rejects the promise.
  using ValueBuilder = std::function<JSValue(JSContext*)>;

  HostCallCompletion(HostCallCompletion&&) noexcept;
  HostCallCompletion& operator=(HostCallCompletion&&) noexcept;
  HostCallCompletion(const HostCallCompletion&) = delete;
  HostCallCompletion& operator=(const HostCallCompletion&) = delete;
  ~HostCallCompletion();

  // Resolves the promise with a script string holding `text` (a JSON text, for instance).
  void resolve_text(std::string text);
  // Resolves the promise with the value `build` makes on the interpreter's thread.
  void resolve_with(ValueBuilder build);
  // Rejects the promise with an Error whose message is `message`.
  void reject(std::string message);

  // The run's outer deadline, and the time left until it (zero once it has passed).
  Clock::time_point deadline() const { return deadline_; }
  std::chrono::milliseconds remaining() const;
  // False once an outcome was given (or the completion was moved from).
  bool pending() const { return mailbox_ != nullptr; }

 private:
  friend JSValue begin_host_call(JSContext*, std::function<void(HostCallCompletion)>);
  HostCallCompletion(std::shared_ptr<detail::CallMailbox> mailbox, std::uint64_t id,
                     Clock::time_point deadline);

 public:
  struct Outcome;  // what a completion posts; used only by the interpreter

 private:
  void post(Outcome outcome);

  std::shared_ptr<detail::CallMailbox> mailbox_;
  std::uint64_t id_ = 0;
  Clock::time_point deadline_{};
};

// Only on the interpreter's thread, inside a host function of a running script: makes a promise,
// hands its completion to `start` (called before this returns) and returns the promise for the
// host function to return. When the engine cannot make the promise, `start` is not called and
// JS_EXCEPTION is returned with the engine's exception pending.
JSValue begin_host_call(JSContext* ctx, std::function<void(HostCallCompletion)> start);

// After a call of a promise's resolve or reject function failed: takes the pending exception and
// reports it on standard output and, at ERROR, in the log.
void report_settle_failure(JSContext* ctx);

}  // namespace tarnwick::procedure::javascript
