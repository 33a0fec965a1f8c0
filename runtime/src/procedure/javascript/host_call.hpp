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
// Bounds: one run's host calls together hold at most `kMaxHostCallsOutstanding` calls (a further
// call throws `too_many_host_calls_text()` before a promise is made), at most
// `kMaxRequestBytesOutstanding` bytes of requests (a share the host function takes while it
// converts its arguments and hands to `begin_host_call`, kept until the call settles) and at most
// `kMaxReplyBytesWaiting` bytes of replies and their texts on their way to the script (shares of
// `HostCallCompletion::run_calls()->replies`, taken before the bytes are made and posted with the
// text). Calls are counted until their outcome is applied in the job phase.
//
// Lifetime: a completion may outlive its interpreter. Completing it after the interpreter is gone
// (or after the call was rejected at the deadline) does nothing. A completion destroyed without
// being completed rejects its promise with `kDroppedCallText`, so a forgotten call ends at once
// instead of at the deadline.
#pragma once

#include <quickjs.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tarnwick::procedure::javascript {

// The rejection of a call still outstanding at the run's outer deadline: the status text of a
// call whose deadline expired.
inline constexpr const char* kOuterDeadlineText =
    "code: 'Deadline expired before operation could complete', message: Deadline Exceeded";
// The rejection of a call whose completion was dropped without an outcome.
inline constexpr const char* kDroppedCallText = "Host call ended without a result";

inline constexpr std::size_t kMaxHostCallsOutstanding = 1024;
inline constexpr std::size_t kMaxRequestBytesOutstanding = 16u * 1024u * 1024u;
inline constexpr std::size_t kMaxReplyBytesWaiting = 64u * 1024u * 1024u;
// The longest rejection text a call keeps until the job phase (a longer one is cut there, with the
// marker); rejections are not counted against the reply bound, so this is what bounds them. The
// engine cuts a TypeError's message to 255 bytes anyway.
inline constexpr std::size_t kMaxRejectionBytesKept = 4096;

// "Too many host calls outstanding: 1024": the TypeError of a call past the count bound.
std::string too_many_host_calls_text();
// The runtime error's text of a reply refused by the reply bound.
std::string reply_bound_text();

class BytePool;

// A count of bytes held against a pool's bound; handed back when destroyed.
class ByteShare {
 public:
  ByteShare(ByteShare&& other) noexcept;
  ByteShare& operator=(ByteShare&& other) noexcept;
  ByteShare(const ByteShare&) = delete;
  ByteShare& operator=(const ByteShare&) = delete;
  ~ByteShare();
  std::size_t bytes() const { return bytes_; }

 private:
  friend class BytePool;
  ByteShare(std::shared_ptr<BytePool> pool, std::size_t bytes) : pool_(std::move(pool)), bytes_(bytes) {}
  void release();
  std::shared_ptr<BytePool> pool_;
  std::size_t bytes_ = 0;
};

// Bytes that may be held at once by one run's calls; safe to use from any thread. Made with
// `std::make_shared`, as each share keeps its pool.
class BytePool : public std::enable_shared_from_this<BytePool> {
 public:
  explicit BytePool(std::size_t bound) : bound_(bound) {}
  // A share of `bytes`, or nothing when it would take the bytes held past the bound.
  std::optional<ByteShare> take(std::size_t bytes);
  std::size_t bound() const { return bound_; }
  std::size_t held() const;

 private:
  friend class ByteShare;
  void give_back(std::size_t bytes);
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
};

// Work of a call that can be stopped from outside, such as a gRPC call in flight.
class CancellableWork {
 public:
  virtual void cancel() = 0;

 protected:
  ~CancellableWork() = default;
};

// The live work of one run's calls. When the run's interpreter ends, every entry still here is
// cancelled, without waiting for it to end, so that nothing the run started outlives it for
// longer than its cancellation takes.
class LiveWork {
 public:
  // False once the run has ended: the work must not start.
  bool add(CancellableWork* work);
  // Takes `work` out and runs `then` (its deletion, say) under the registry's lock, so that a
  // cancellation running at the same time never reaches work that is gone.
  template <class F>
  void remove_then(CancellableWork* work, F&& then) {
    std::lock_guard lock(mutex_);
    live_.erase(work);
    then();
  }
  // Cancels every entry and refuses new ones; called once, at the run's end.
  void cancel_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<CancellableWork*> live_;
  bool ended_ = false;
};

// What a run's calls share with the threads they complete on.
struct RunCalls {
  std::shared_ptr<BytePool> replies = std::make_shared<BytePool>(kMaxReplyBytesWaiting);
  LiveWork live;
};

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

  // Resolves the promise with a script string holding `text` (a JSON text, for instance). When
  // a share of the reply bound was taken for the text, it goes with it until the promise settles.
  void resolve_text(std::string text);
  void resolve_text(std::string text, ByteShare held);
  // Resolves the promise with the value `build` makes on the interpreter's thread.
  void resolve_with(ValueBuilder build);
  // Rejects the promise with an Error whose message is `message`, cut to `kMaxRejectionBytesKept`.
  void reject(std::string message);

  // The run's outer deadline, and the time left until it (zero once it has passed).
  Clock::time_point deadline() const { return deadline_; }
  std::chrono::milliseconds remaining() const;
  // False once an outcome was given (or the completion was moved from).
  bool pending() const { return mailbox_ != nullptr; }
  // What the run's calls share; null once no outcome is pending.
  std::shared_ptr<RunCalls> run_calls() const;

 private:
  friend JSValue begin_host_call(JSContext*, std::function<void(HostCallCompletion)>, std::optional<ByteShare>);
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
// host function to return. `request` is the call's share of the request bound, held until the
// call settles. With `kMaxHostCallsOutstanding` calls outstanding, or when the engine cannot make
// the promise, `start` is not called and JS_EXCEPTION is returned with a TypeError (or the
// engine's exception) pending.
JSValue begin_host_call(JSContext* ctx, std::function<void(HostCallCompletion)> start,
                        std::optional<ByteShare> request = std::nullopt);

// The run's pool of request bytes, for a host function converting its arguments; null when `ctx`
// belongs to no interpreter.
std::shared_ptr<BytePool> request_bytes(JSContext* ctx);

// After a call of a promise's resolve or reject function failed: takes the pending exception and
// reports it on standard output and, at ERROR, in the log.
void report_settle_failure(JSContext* ctx);

}  // namespace tarnwick::procedure::javascript
