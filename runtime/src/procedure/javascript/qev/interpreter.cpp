/*
 * Runs scripts in an embedded JavaScript engine on a thread of its own, with a large stack, where
 * each Interpreter's engine state is created, used and deleted. A run registers the script
 * globals, evaluates the script under a time-out enforced by the interrupt handler, and then runs
 * a job phase. That phase drains promise jobs and applies host-call outcomes, which other threads
 * post through a shared mailbox. begin_host_call records a call's promise functions under an id
 * and hands out a HostCallCompletion that posts one outcome; a completion dropped unposted rejects
 * its call. Byte pools bound request and reply bytes, and LiveWork lets the engine cancel work
 * still in flight when it is destroyed.
 */
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"

#include <pthread.h>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "runtime/src/models/service_config_builder.hpp"
#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript {

namespace {
constexpr std::string_view kInterpreterTarget = "tarnwick::procedure::javascript::qev::interpreter";
// The thread's stack and the engine's share of it: deep script recursion ends in a script
// exception well before the thread's stack runs out, sanitizer frames included.
constexpr std::size_t kThreadStackBytes = 8u * 1024u * 1024u;
constexpr std::size_t kEngineStackBytes = 2u * 1024u * 1024u;
using Clock = std::chrono::steady_clock;
}  // namespace

// ---- The interpreter's thread: runs posted tasks in order until it is stopped ----

class Interpreter::Thread {
 public:
  using Task = std::move_only_function<void()>;

  // A failed pthread_create leaves started_ false, so Interpreter::create refuses the interpreter
  // and the destructor skips the join. Destroying the attribute after creation does not affect the
  // thread already created.
  Thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    started_ = pthread_create(&thread_, &attr, &Thread::main, this) == 0;
    pthread_attr_destroy(&attr);
  }
  // stopping_ is set under the lock so the loop's wait cannot miss it. The loop still runs every
  // queued task before it returns, so work posted before destruction is carried out.
  ~Thread() {
    if (!started_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    pthread_join(thread_, nullptr);
  }
  bool started() const { return started_; }

  // The notify comes after the lock is released, so the woken loop does not block straight away on
  // the mutex.
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  // Runs `fn` on the thread and waits for its value.
  template <class F>
  auto call(F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> done;
    auto answer = done.get_future();
    post([&fn, &done]() {
      if constexpr (std::is_void_v<R>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    });
    return answer.get();
  }

 private:
  static void* main(void* self) {
    static_cast<Thread*>(self)->loop();
    return nullptr;
  }
  // The wait's predicate guards against spurious wakeups. A stop request is honoured only once the
  // queue is empty.
  void loop() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and every task done
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs outside the lock, so post can queue more tasks meanwhile, including from the
      // task itself.
      task();
    }
  }

  pthread_t thread_{};
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
};

// ---- Completions: posted from any thread, applied on the interpreter's thread ----

struct HostCallCompletion::Outcome {
  struct Reject {
    std::string message;
  };
  // A string fulfils the promise with that text. A ValueBuilder fulfils it with whatever it builds
  // on the interpreter's thread. A Reject rejects it with an Error carrying its message.
  std::variant<std::string, ValueBuilder, Reject> value;
  // The reply bound's share of a text, given back once the promise has settled.
  std::optional<ByteShare> held;
};

namespace detail {
// Shared by the engine and every completion. Completions push (id, outcome) pairs under mutex and
// signal cv, and the job phase swaps the deque out. closed is set once, by the engine's
// destructor, after which posts are dropped. run_calls travels with completions so their work can
// register for cancellation.
struct CallMailbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::uint64_t, HostCallCompletion::Outcome>> posted;
  bool closed = false;
  std::shared_ptr<RunCalls> run_calls = std::make_shared<RunCalls>();
};
}  // namespace detail

// ---- The bounds of a run's calls ----

std::string too_many_host_calls_text() {
  return "Too many host calls outstanding: " + std::to_string(kMaxHostCallsOutstanding);
}

std::string reply_bound_text() {
  return "Host call replies waiting to be settled would pass " + std::to_string(kMaxReplyBytesWaiting) + " bytes";
}

// Leaves other with no pool and zero bytes, so its destructor gives nothing back and the bytes are
// returned to the pool exactly once.
ByteShare::ByteShare(ByteShare&& other) noexcept
    : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}

// Gives back what this share holds before taking other's, so the pool is not left counting bytes
// that no share owns.
ByteShare& ByteShare::operator=(ByteShare&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteShare::~ByteShare() { release(); }

// Can be called more than once: after the first call pool_ is empty and bytes_ is zero.
void ByteShare::release() {
  if (pool_) pool_->give_back(bytes_);
  pool_.reset();
  bytes_ = 0;
}

// Refuses a request larger than what remains under bound_: with a bound of 100 and 70 held, 30
// fits and 31 returns nullopt. Comparing against bound_ - held_ keeps a huge request from wrapping
// the sum, and held_ never exceeds bound_. shared_from_this requires the pool to be owned by a
// shared_ptr, as EngineState's is.
std::optional<ByteShare> BytePool::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (bytes > bound_ - held_) return std::nullopt;
    held_ += bytes;
  }
  return ByteShare(shared_from_this(), bytes);
}

std::size_t BytePool::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void BytePool::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_ -= bytes;
}

// Returns false once cancel_all has run, so work registered after the run's end is refused rather
// than left uncancelled. The caller has to handle that refusal.
bool LiveWork::add(CancellableWork* work) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  live_.insert(work);
  return true;
}

void LiveWork::cancel_all() {
  // Cancelling only asks the work to end; its end runs later, on its own thread, and takes this
  // lock before the work is deleted.
  std::lock_guard lock(mutex_);
  ended_ = true;
  // cancel is called with the lock held, so no work can finish and unregister partway through the
  // loop.
  for (CancellableWork* work : live_) work->cancel();
}

std::size_t LiveWork::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

HostCallCompletion::HostCallCompletion(std::shared_ptr<detail::CallMailbox> mailbox, std::uint64_t id,
                                       Clock::time_point deadline)
    : mailbox_(std::move(mailbox)), id_(id), deadline_(deadline) {}

// Takes other's mailbox and leaves other empty, so only this completion can post, and other's
// destructor posts nothing.
HostCallCompletion::HostCallCompletion(HostCallCompletion&& other) noexcept
    : mailbox_(std::move(other.mailbox_)), id_(other.id_), deadline_(other.deadline_) {}

// A completion that still held a mailbox rejects its call with kDroppedCallText before it is
// overwritten. Its call therefore does not stay pending until the deadline.
HostCallCompletion& HostCallCompletion::operator=(HostCallCompletion&& other) noexcept {
  if (this != &other) {
    if (mailbox_) post(Outcome{Outcome::Reject{kDroppedCallText}, std::nullopt});
    mailbox_ = std::move(other.mailbox_);
    id_ = other.id_;
    deadline_ = other.deadline_;
  }
  return *this;
}

// Every completion settles its call: one destroyed without posting rejects it. Posting moves the
// mailbox out, so after resolve or reject this does nothing.
HostCallCompletion::~HostCallCompletion() {
  if (mailbox_) post(Outcome{Outcome::Reject{kDroppedCallText}, std::nullopt});
}

void HostCallCompletion::resolve_text(std::string text) { post(Outcome{std::move(text), std::nullopt}); }
void HostCallCompletion::resolve_text(std::string text, ByteShare held) {
  post(Outcome{std::move(text), std::move(held)});
}
void HostCallCompletion::resolve_with(ValueBuilder build) { post(Outcome{std::move(build), std::nullopt}); }
void HostCallCompletion::reject(std::string message) {
  // The rejection message is cut to kMaxRejectionBytesKept before it is queued.
  post(Outcome{Outcome::Reject{utils::fit_text(std::move(message), kMaxRejectionBytesKept)}, std::nullopt});
}

// Null once the completion has posted or been moved from.
std::shared_ptr<RunCalls> HostCallCompletion::run_calls() const {
  return mailbox_ ? mailbox_->run_calls : nullptr;
}

// Time left before the outer deadline, rounded up to whole milliseconds: 1.2 ms left gives 2 ms,
// so a positive remainder never reads as zero. Once the deadline has passed the result is 0, and
// an unbounded deadline gives the largest duration.
std::chrono::milliseconds HostCallCompletion::remaining() const {
  if (deadline_ == Clock::time_point::max()) return std::chrono::milliseconds::max();
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The mailbox is moved out first, so a completion posts at most once, whatever is called on it
// later.
void HostCallCompletion::post(Outcome outcome) {
  auto mailbox = std::move(mailbox_);
  if (!mailbox) return;
  {
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->closed) return;  // the interpreter is gone; `outcome` is dropped here
    mailbox->posted.emplace_back(id_, std::move(outcome));
  }
  // Wakes the job phase if it is waiting on cv for an outcome.
  mailbox->cv.notify_one();
}

// ---- The engine and everything that lives on the interpreter's thread ----

struct EngineState {
  // resolve and reject are the promise's capability functions, owned here until settle or the
  // engine's destructor frees them.
  struct PendingCall {
    JSValue resolve;
    JSValue reject;
    // The call's share of the request bound, given back when it settles.
    std::optional<ByteShare> request;
  };

  JSRuntime* rt = nullptr;
  JSContext* ctx = nullptr;
  HostServices services;
  InterpreterOptions options;
  std::shared_ptr<detail::CallMailbox> mailbox = std::make_shared<detail::CallMailbox>();
  // Calls started and not yet settled, keyed by the id their completion carries;
  // kMaxHostCallsOutstanding bounds its size.
  std::map<std::uint64_t, PendingCall> pending;
  std::shared_ptr<BytePool> request_bytes = std::make_shared<BytePool>(kMaxRequestBytesOutstanding);
  // Ids only increase, so one is never reused within an engine, and a late outcome for a settled
  // call finds no entry.
  std::uint64_t next_call_id = 1;
  Clock::time_point outer_deadline = Clock::time_point::max();
  // Shared with the rejection tracker; only ever goes from false to true within a run.
  std::atomic<bool> had_unhandled_rejection{false};
  // Read by the interrupt handler on the interpreter's thread. It is true only from the start of a
  // run to the end of its job phase, so engine work outside a run is never interrupted.
  bool interrupt_active = false;
  Clock::time_point start{};
  std::chrono::nanoseconds timeout{};
  // Atomic because peak_memory_bytes reads it from the caller's thread while runs write it on the
  // interpreter's thread.
  std::atomic<std::size_t> memory_in_use{0};

  ~EngineState() {
    // Late completions find the mailbox closed; those already posted are dropped unapplied.
    std::deque<std::pair<std::uint64_t, HostCallCompletion::Outcome>> dropped;
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->closed = true;
      dropped.swap(mailbox->posted);
    }
    // Outcomes are destroyed here, outside the lock. Any ByteShare they hold goes back to its
    // pool, and any ValueBuilder is discarded without being run.
    dropped.clear();
    // Work still in flight would hold its memory and its peer until its own deadline.
    mailbox->run_calls->live.cancel_all();
    // The capability functions are freed before the context, and the context before the runtime,
    // because each belongs to the next.
    for (auto& [id, call] : pending) {
      JS_FreeValue(ctx, call.resolve);
      JS_FreeValue(ctx, call.reject);
    }
    pending.clear();
    if (ctx) JS_FreeContext(ctx);
    if (rt) JS_FreeRuntime(rt);
  }
};

namespace {

EngineState* engine_of(JSContext* ctx) { return static_cast<EngineState*>(JS_GetContextOpaque(ctx)); }

// The engine polls this during execution. Returning 1 makes it abort with an "interrupted" error,
// which run_script turns into the timed-out text. With a 5 s timeout, the first poll at or after 5
// s from start interrupts.
int interrupt_on_timeout(JSRuntime*, void* opaque) {
  auto* engine = static_cast<EngineState*>(opaque);
  if (!engine->interrupt_active) return 0;
  return Clock::now() - engine->start >= engine->timeout ? 1 : 0;
}

// Called for a rejection that has no handler, and called again if a handler is attached later.
// Only the first kind sets the flag, and a handler attached afterwards does not clear it, so the
// run still fails.
void promise_rejection_tracker(JSContext* ctx, JSValueConst, JSValueConst reason, JS_BOOL is_handled,
                               void* opaque) {
  auto* engine = static_cast<EngineState*>(opaque);
  if (!is_handled) {
    engine->had_unhandled_rejection.store(true);
    if (log::enabled(log::Level::Error, kInterpreterTarget)) {
      log::error(kInterpreterTarget,
                 "Unhandled promise rejection: " + host_fn::debug_form(ctx, reason, utils::kDataBytesEchoed));
    }
  } else if (log::enabled(log::Level::Trace, kInterpreterTarget)) {
    log::trace(kInterpreterTarget,
               "Promise rejection was handled: " + host_fn::debug_form(ctx, reason, utils::kDataBytesEchoed));
  }
}

// What a failed job leaves behind goes to standard output, as the engine's own reports do.
void report_job_exception(JSContext* ctx) {
  std::string text = host_fn::take_exception_text(ctx, utils::kDataBytesEchoed);
  std::fprintf(stdout, "Error in promise job: %s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

// Takes the exception a resolve or reject call left pending, so it does not linger into the next
// job, and reports it on standard output and in the log.
void report_settle_failure(JSContext* ctx) {
  std::string text = host_fn::take_exception_text(ctx, utils::kDataBytesEchoed);
  std::fprintf(stdout, "promise handle function returned error:%s\n", text.c_str());
  std::fflush(stdout);
  // Standard output is not seen in a tray program; the log is.
  log::error(kInterpreterTarget, "promise handle function returned error:" + text);
}

namespace {

// Turns an outcome into a value and calls the matching capability function. An empty builder gives
// undefined. A builder that throws, or an error value that cannot be made, rejects with the thrown
// exception instead. The call's request share and the outcome's held share are given back when
// both are destroyed at the end.
void settle(EngineState& engine, EngineState::PendingCall call, HostCallCompletion::Outcome outcome) {
  JSContext* ctx = engine.ctx;
  JSValue value = JS_UNDEFINED;
  bool fulfil = true;
  if (auto* text = std::get_if<std::string>(&outcome.value)) {
    value = JS_NewStringLen(ctx, text->data(), text->size());
  } else if (auto* build = std::get_if<HostCallCompletion::ValueBuilder>(&outcome.value)) {
    value = *build ? (*build)(ctx) : JS_UNDEFINED;
  } else {
    value = host_fn::new_error(ctx, std::get<HostCallCompletion::Outcome::Reject>(outcome.value).message);
    fulfil = false;
  }
  if (JS_IsException(value)) {
    value = JS_GetException(ctx);
    fulfil = false;
  }
  // A resolve or reject function that throws is reported, and the phase goes on.
  JSValue ret = JS_Call(ctx, fulfil ? call.resolve : call.reject, JS_UNDEFINED, 1, &value);
  if (JS_IsException(ret)) report_settle_failure(ctx);
  JS_FreeValue(ctx, ret);
  JS_FreeValue(ctx, value);
  JS_FreeValue(ctx, call.resolve);
  JS_FreeValue(ctx, call.reject);
}

// Settles every call whose outcome has been posted; true when at least one was.
bool apply_posted(EngineState& engine) {
  // The deque is swapped out under the lock, so completions can keep posting while settling runs
  // without it.
  std::deque<std::pair<std::uint64_t, HostCallCompletion::Outcome>> posted;
  {
    std::lock_guard lock(engine.mailbox->mutex);
    posted.swap(engine.mailbox->posted);
  }
  bool any = false;
  for (auto& [id, outcome] : posted) {
    auto it = engine.pending.find(id);
    if (it == engine.pending.end()) continue;  // already rejected at the deadline
    // Erased before settling, so the entry is gone before any code that settle runs could look at
    // pending.
    auto call = std::move(it->second);
    engine.pending.erase(it);
    settle(engine, std::move(call), std::move(outcome));
    any = true;
  }
  return any;
}

// Runs queued promise jobs until none is left. A failed job is reported and the loop goes on, so
// one job's error does not stop the rest.
void drain_jobs(EngineState& engine) {
  for (;;) {
    JSContext* job_ctx = nullptr;
    int r = JS_ExecutePendingJob(engine.rt, &job_ctx);
    if (r == 0) return;
    if (r < 0) report_job_exception(job_ctx ? job_ctx : engine.ctx);
  }
}

// Runs jobs and settles host calls until neither is left. At the outer deadline every call still
// outstanding is rejected, so the phase ends even when a call never completes.
void job_phase(EngineState& engine) {
  for (;;) {
    drain_jobs(engine);
    // Settling queues new promise jobs, so the loop returns to draining before it looks for more
    // outcomes.
    if (apply_posted(engine)) continue;
    // The phase ends only with no jobs queued and no call pending.
    if (engine.pending.empty()) return;
    if (Clock::now() >= engine.outer_deadline) {
      log::warn(kInterpreterTarget, "Script run reached its outer deadline with " + std::to_string(engine.pending.size()) +
                             " host call(s) outstanding");
      // The map is moved out first, so code run by settle sees no pending calls. Outcomes that
      // arrive later for these ids find no entry and are skipped.
      auto calls = std::move(engine.pending);
      engine.pending.clear();
      for (auto& [id, call] : calls) {
        settle(engine, std::move(call), HostCallCompletion::Outcome{HostCallCompletion::Outcome::Reject{kOuterDeadlineText}, std::nullopt});
      }
      // The rejections have queued jobs of their own, which the next pass drains.
      continue;
    }
    std::unique_lock lock(engine.mailbox->mutex);
    // The predicate is checked under the lock before sleeping, so an outcome posted since
    // apply_posted released the lock is not missed. The wait ends at the outer deadline even if
    // nothing arrives.
    engine.mailbox->cv.wait_until(lock, engine.outer_deadline, [&] { return !engine.mailbox->posted.empty(); });
  }
}

TarnwickResult<void> register_json_global(JSContext* ctx, const char* name, std::string text) {
  return host_fn::define_global_string(ctx, name, text);
}

// Writes the five feature fields as a JSON object in a fixed order, each as null when unset, and a
// missing features block becomes JSON null. For example, with only the iperf3 flag set to true,
// the object holds true for that key and null for the other four.
std::string feature_flags_json(const std::optional<DeviceConfigGlobalFeatures>& features) {
  if (!features) return "null";
  json::Writer w;
  auto opt_bool = [&](const std::optional<bool>& b) {
    if (b) w.boolean(*b); else w.null();
  };
  w.begin_object();
  w.key("workstation_zeruz_capture_path_observations");
  opt_bool(features->workstation_zeruz_capture_path_observations);
  w.key("workstation_zeruz_dangerous_internal_only_windows_path_observation_testing");
  opt_bool(features->workstation_zeruz_dangerous_internal_only_windows_path_observation_testing);
  w.key("workstation_zeruz_log_level_override");
  if (features->workstation_zeruz_log_level_override) w.string(*features->workstation_zeruz_log_level_override);
  else w.null();
  w.key("workstation_zeruz_periodic_log_upload_interval");
  if (features->workstation_zeruz_periodic_log_upload_interval) w.u64(*features->workstation_zeruz_periodic_log_upload_interval);
  else w.null();
  w.key("workstation_zeruz_iperf3");
  opt_bool(features->workstation_zeruz_iperf3);
  w.end_object();
  return w.take();
}

// Registers the argument, service-configuration and feature-flag globals, then the host functions.
// The first failure stops registration and is returned. The run context is fetched anew for each
// of the two globals that read it, and an error fetching it fails the run.
TarnwickResult<void> register_globals(EngineState& engine, const std::optional<Test>& arguments) {
  JSContext* ctx = engine.ctx;
  if (auto r = register_json_global(ctx, "_tarnwickArguments", arguments ? tarnwick::models::to_json_text(*arguments) : "null"); !r)
    return r;
  {
    auto run = InterpreterRunContext::try_get();
    if (!run) return std::unexpected(run.error());
    const auto& config = run->procedure.service_config;
    if (auto r = register_json_global(ctx, "_tarnwickServiceConfiguration", config ? tarnwick::models::to_json_text(*config) : "null"); !r)
      return r;
  }
  {
    auto run = InterpreterRunContext::try_get();
    if (!run) return std::unexpected(run.error());
    if (auto r = register_json_global(ctx, "_tarnwickFeatureFlags", feature_flags_json(run->device_config.global.features)); !r)
      return r;
  }
  using Register = TarnwickResult<void> (*)(JSContext*);
  for (Register reg : {functions::register_emit, functions::register_log}) {
    if (auto r = reg(ctx); !r) return r;
  }
  // call_pal receives the engine's PAL service, which the other registrations do not take.
  if (auto r = functions::register_call_pal(ctx, engine.services.call_pal); !r) return r;
  for (Register reg : {functions::register_generate_uid, functions::register_get_existing_issue_uid,
                       functions::register_as_lookup, functions::register_set_execution_result}) {
    if (auto r = reg(ctx); !r) return r;
  }
  return {};
}

// Evaluation covers only the synchronous top-level script; promise work waits for job_phase.
TarnwickResult<void> run_script(EngineState& engine, const std::optional<Test>& arguments, const std::string& script) {
  if (auto r = register_globals(engine, arguments); !r) return r;
  log::trace(kInterpreterTarget, "Compiling and running script");
  if (script.find('\0') != std::string::npos) {
    return std::unexpected(host_fn::from_script_error("Script text contains a NUL byte"));
  }
  JSContext* ctx = engine.ctx;
  // The script is evaluated as global code in strict mode, and the interrupt handler can cut it
  // off mid-way.
  JSValue result = JS_Eval(ctx, script.c_str(), script.size(), "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (!JS_IsException(result)) {
    JS_FreeValue(ctx, result);
    return {};
  }
  JSValue exception = JS_GetException(ctx);
  std::string message = "No Exception Message";
  // Only Error objects contribute a message. A thrown non-error, or an error whose message is
  // undefined or null, leaves the placeholder text.
  if (JS_IsError(ctx, exception)) {
    JSValue m = JS_GetPropertyStr(ctx, exception, "message");
    if (!JS_IsUndefined(m) && !JS_IsNull(m) && !JS_IsException(m)) {
      if (const char* s = JS_ToCString(ctx, m)) {
        // The run's error carries the message whole: this is its one copy.
        message = s;
        JS_FreeCString(ctx, s);
      }
    }
    JS_FreeValue(ctx, m);
  }
  JS_FreeValue(ctx, exception);
  // Reading the message can itself throw, for example from a getter. Any exception still pending
  // is cleared so it does not surface in a later call.
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  if (log::enabled(log::Level::Trace, kInterpreterTarget)) {
    log::trace(kInterpreterTarget,
               "Script execution resulted in exception: " + utils::cut_text(message, utils::kDataBytesEchoed));
  }
  // The engine's interrupt error is reported as a time-out with the elapsed time from
  // timed_out_text.
  if (message == "interrupted") message = timed_out_text(Clock::now() - engine.start);
  return std::unexpected(TarnwickError::specific_script_interpreter_error(std::move(message)));
}

// Each run resets the declared result and the rejection flag, starts the clock, evaluates, runs
// the job phase and records memory use. It then returns the result the script declared through
// _tarnwickSetExecutionResult.
TarnwickResult<ExecutionResult> run_on_thread(EngineState& engine, const std::string& script,
                                              const std::optional<Test>& arguments, std::uint64_t timeout_secs) {
  procedure_result::reset_execution_result();
  engine.had_unhandled_rejection.store(false);
  // Ten years stands in for any longer time-out, which no clock arithmetic could hold.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
  // A time-out of zero makes the first interrupt poll stop the script.
  engine.timeout = std::chrono::seconds(std::min(timeout_secs, kLongest));
  engine.start = Clock::now();
  // Host calls get the margin beyond the script's own time-out: with 30 s and a 5 s margin, any
  // call still open 35 s after start is rejected.
  engine.outer_deadline = engine.start + engine.timeout + engine.options.outer_deadline_margin;
  engine.interrupt_active = true;
  auto evaluated = run_script(engine, arguments, script);
  if (!evaluated) {
    engine.interrupt_active = false;
    return std::unexpected(std::move(evaluated).error());
  }
  job_phase(engine);
  engine.interrupt_active = false;
  // What is stored is the malloc size at the end of the job phase, and that is the figure
  // peak_memory_bytes returns.
  JSMemoryUsage usage;
  JS_ComputeMemoryUsage(engine.rt, &usage);
  engine.memory_in_use.store(static_cast<std::size_t>(usage.malloc_size));
  // Any unhandled rejection fails the run, even when the script set a result.
  if (engine.had_unhandled_rejection.load()) {
    return std::unexpected(TarnwickError::specific_script_interpreter_error("Script had unhandled promise rejection(s)"));
  }
  log::trace(kInterpreterTarget, "Checking script evaluation result");
  return procedure_result::take_execution_result();
}

// Runs on the interpreter's thread. On failure the unique_ptr deletes the half-built engine, and
// ~EngineState copes with a null context or runtime. On success ownership passes to the caller as
// a raw pointer.
TarnwickResult<EngineState*> create_engine(HostServices services, InterpreterOptions options) {
  auto engine = std::make_unique<EngineState>();
  engine->services = std::move(services);
  engine->options = options;
  engine->rt = JS_NewRuntime();
  if (!engine->rt) return std::unexpected(host_fn::from_script_error("Could not create the script engine runtime"));
  // A memory limit of zero means the default from InterpreterOptions.
  JS_SetMemoryLimit(engine->rt, options.memory_limit_bytes ? options.memory_limit_bytes : InterpreterOptions{}.memory_limit_bytes);
  JS_SetMaxStackSize(engine->rt, kEngineStackBytes);
  JS_SetHostPromiseRejectionTracker(engine->rt, promise_rejection_tracker, engine.get());
  JS_SetInterruptHandler(engine->rt, interrupt_on_timeout, engine.get());
  engine->ctx = JS_NewContext(engine->rt);
  if (!engine->ctx) return std::unexpected(host_fn::from_script_error("Allocation failed while creating the script context"));
  // The opaque pointer is how engine_of, and so every host function, reaches this engine.
  JS_SetContextOpaque(engine->ctx, engine.get());
  return engine.release();
}

}  // namespace

// Called from a host function on the interpreter's thread. It keeps the promise's resolve and
// reject functions under a new id, together with the request's byte share. It then hands start a
// completion carrying that id and the outer deadline. Even if start completes the call at once,
// the outcome waits in the mailbox until the job phase.
JSValue begin_host_call(JSContext* ctx, std::function<void(HostCallCompletion)> start,
                        std::optional<ByteShare> request) {
  EngineState* engine = engine_of(ctx);
  // Outcomes are applied only in the job phase, so the count falls only there.
  if (engine->pending.size() >= kMaxHostCallsOutstanding) {
    return JS_ThrowTypeError(ctx, "%s", too_many_host_calls_text().c_str());
  }
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  // No id is taken on failure, and request's share is given back when it goes out of scope.
  if (JS_IsException(promise)) return promise;
  std::uint64_t id = engine->next_call_id++;
  engine->pending.emplace(id, EngineState::PendingCall{funcs[0], funcs[1], std::move(request)});
  // The entry exists before start runs, so an outcome posted immediately finds it.
  start(HostCallCompletion(engine->mailbox, id, engine->outer_deadline));
  return promise;
}

const HostServices& host_services(JSContext* ctx) { return engine_of(ctx)->services; }

// Returns null when the context carries no engine.
std::shared_ptr<BytePool> request_bytes(JSContext* ctx) {
  EngineState* engine = engine_of(ctx);
  return engine ? engine->request_bytes : nullptr;
}

// Prints whole seconds plus a fraction with trailing zeros trimmed. For example, 2,500,000,000 ns
// gives "2.5s", exactly 3 s gives "3s", and 1,000,050 ns pads to 001000050 and trims to
// "0.00100005s".
std::string timed_out_text(std::chrono::nanoseconds elapsed) {
  auto secs = elapsed.count() / 1'000'000'000;
  auto nanos = elapsed.count() % 1'000'000'000;
  std::string text = "Script execution timed out after " + std::to_string(secs);
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
    frac.insert(0, 9 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text + "s";
}

// Starts the thread and builds the engine on it. Only when store_run_context is set does it store
// the context, procedure and device configuration in InterpreterRunContext, which register_globals
// reads on each run. On any failure the partly built interpreter is destroyed, and its destructor
// handles a thread that never started or an engine never set.
TarnwickResult<std::unique_ptr<Interpreter>> Interpreter::create(tarnwick::models::Context context, Procedure procedure,
                                                                 DeviceConfig device_config, HostServices services,
                                                                 InterpreterOptions options) {
  std::unique_ptr<Interpreter> interpreter(new Interpreter());
  interpreter->thread_ = std::make_unique<Thread>();
  if (!interpreter->thread_->started()) {
    return std::unexpected(host_fn::from_script_error("Could not start the script thread"));
  }
  // call blocks until the task has run, so the by-reference capture of services and options is
  // still valid when they are used.
  auto engine = interpreter->thread_->call([&] { return create_engine(std::move(services), options); });
  if (!engine) return std::unexpected(engine.error());
  interpreter->engine_ = *engine;
  if (!options.store_run_context) return interpreter;
  if (auto r = InterpreterRunContext::update(std::move(context), std::move(procedure), std::move(device_config)); !r) {
    return std::unexpected(r.error());
  }
  return interpreter;
}

// The engine is deleted by a task on the interpreter's thread, queued behind any run already
// posted. Only after that task has run is the thread stopped and joined.
Interpreter::~Interpreter() {
  if (thread_ && engine_) {
    EngineState* engine = engine_;
    thread_->call([engine] { delete engine; });
  }
  thread_.reset();
}

// Blocks the caller until the run ends; runs from several callers queue and execute one after
// another.
TarnwickResult<ExecutionResult> Interpreter::run_blocking(std::string script, std::optional<Test> arguments,
                                                          std::uint64_t timeout_secs) {
  EngineState* engine = engine_;
  return thread_->call([&] { return run_on_thread(*engine, script, arguments, timeout_secs); });
}

// Posts the run to the interpreter's thread and resumes the coroutine with the result. The work
// guard keeps the executor from running out of work while the run is in progress.
asio::awaitable<TarnwickResult<ExecutionResult>> Interpreter::run(std::string script, std::optional<Test> arguments,
                                                                  std::uint64_t timeout_secs) {
  using R = TarnwickResult<ExecutionResult>;
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [this, executor, script = std::move(script), arguments = std::move(arguments),
                   timeout_secs](auto handler) mutable {
    auto work = asio::make_work_guard(executor);
    EngineState* engine = engine_;
    thread_->post([engine, executor, work = std::move(work), handler = std::move(handler), script = std::move(script),
                   arguments = std::move(arguments), timeout_secs]() mutable {
      R result = run_on_thread(*engine, script, arguments, timeout_secs);
      // The handler is posted back to the caller's executor, so the coroutine resumes there and
      // not on the interpreter's thread.
      asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                                 asio::use_awaitable);
}

// Reads the value recorded at the end of the last run that reached its job phase; it is zero
// before any such run.
std::size_t Interpreter::peak_memory_bytes() { return engine_->memory_in_use.load(); }

}  // namespace tarnwick::procedure::javascript
