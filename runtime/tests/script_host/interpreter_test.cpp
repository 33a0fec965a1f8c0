// The interpreter on its own: results and errors of a run, the time-out, the memory cap, rejection
// tracking, and the asynchronous host-call machinery (settling from other threads, the outer
// deadline, and an interpreter dropped while calls are outstanding).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript {
namespace {

// Completions of the test host function, parked until a test settles them.
std::mutex parked_mutex;
// Shared between the host function, which runs on the interpreter's thread, and the completer
// threads of the tests, so every access goes through parked_mutex. Each HostCall test first calls
// take_parked so that completions left by an earlier test are not counted.
std::vector<HostCallCompletion> parked;

// Host function installed as call_pal. It never answers by itself: begin_host_call hands it a
// completion, which is parked, and the script's promise settles only when a test resolves, rejects
// or drops that completion.
JSValue parking_call(JSContext* ctx, JSValueConst, int argc, JSValueConst*) {
  // On a failed argument check the pending exception goes back to the script as JS_EXCEPTION, and
  // nothing is parked.
  if (!host_fn::check_argc(ctx, argc, 2)) return JS_EXCEPTION;
  return begin_host_call(ctx, [](HostCallCompletion done) {
    std::lock_guard lock(parked_mutex);
    parked.push_back(std::move(done));
  });
}

std::vector<HostCallCompletion> take_parked() {
  std::lock_guard lock(parked_mutex);
  // Moving out of the vector leaves parked empty, so each completion is handed over exactly once.
  return std::move(parked);
}

// Waits (briefly) until `count` calls are parked and hands them over.
std::vector<HostCallCompletion> wait_parked(std::size_t count) {
  std::vector<HostCallCompletion> got;
  // Polls at most 2000 times with a 1 ms sleep between polls, which is roughly two seconds. It
  // returns early once count completions are gathered, and it returns fewer if time runs out, so
  // callers check the size. For example, with count 3, two calls parked on the first pass and one
  // on a later pass end the loop on that later pass.
  for (int i = 0; i < 2000 && got.size() < count; ++i) {
    for (auto& c : take_parked()) got.push_back(std::move(c));
    if (got.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

// EXPECT_TRUE records a failed creation without stopping the test; on that path the returned
// pointer is null.
std::unique_ptr<Interpreter> make(HostServices services = {}, InterpreterOptions options = {}) {
  auto made = Interpreter::create(tarnwick::models::Context{}, Procedure{}, DeviceConfig{}, std::move(services), options);
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

// Folds the three shapes of a run into one comparable string: the "error: " prefix for a run
// error, "success", and the "failure: " prefix plus the script's message.
std::string outcome(const TarnwickResult<ExecutionResult>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->succeeded()) return "success";
  return "failure: " + std::get<ExecutionResult::Failure>(r->value).message;
}

// A fresh interpreter is made for each script, so no global left by one case is seen by the next.
// The timeout is in seconds.
std::string run(const std::string& script, HostServices services = {}, std::uint64_t timeout = 5) {
  auto interpreter = make(std::move(services));
  return outcome(interpreter->run_blocking(script, std::nullopt, timeout));
}

constexpr const char* kE = "error: Could not effectively interpret the script: ";

TEST(Interpreter, RunOutcomes) {
  struct Case {
    std::string script;
    std::string expected;
  };
  // Only a literal true counts as success: the string 'true' gives a failure carrying the message,
  // and a result without a message is reported as non-Object. A second _tarnwickSetExecutionResult
  // replaces the first. Throwing a value that is not an Error yields "No Exception Message". A
  // rejection counts as unhandled even when a handler is attached later. The NUL case builds its
  // string with an explicit length so that the embedded NUL stays in the script text.
  const std::vector<Case> cases = {
      {"1 + 1", "failure: Result has not been set by the script."},
      {"_tarnwickSetExecutionResult({success: true, message: 'x'})", "success"},
      {"_tarnwickSetExecutionResult({success: 'true', message: 'm'})", "failure: m"},
      {"_tarnwickSetExecutionResult({success: false})", "failure: non-Object Execution Result returned from procedure"},
      {"_tarnwickSetExecutionResult(undefined)", "failure: non-Object Execution Result returned from procedure"},
      {"_tarnwickSetExecutionResult({success: true}); _tarnwickSetExecutionResult({message: 'second'})",
       "failure: second"},
      {"throw 'text'", std::string(kE) + "No Exception Message"},
      {"throw new Error('boom')", std::string(kE) + "boom"},
      {"throw {message: 'plain'}", std::string(kE) + "No Exception Message"},
      {"x = 1", std::string(kE) + "'x' is not defined"},  // strict mode
      {"_tarnwickLog()", std::string(kE) + "Error calling function with 0 argument(s) while 1 where expected"},
      {"_tarnwickLog(5)", std::string(kE) + "Error converting from js 'int' into type 'string'"},
      {"_tarnwickLog('m', undefined)", std::string(kE) + "Error converting from js 'undefined' into type 'string'"},
      {"_tarnwickSetExecutionResult({success: true}); Promise.reject(new Error('r'))",
       std::string(kE) + "Script had unhandled promise rejection(s)"},
      // Rejected before its handler is attached: still counts.
      {"async function f() { throw new Error('early') } f().catch(() => {}); "
       "_tarnwickSetExecutionResult({success: true})",
       std::string(kE) + "Script had unhandled promise rejection(s)"},
      {"Promise.reject(1).catch(() => {}).then(() => _tarnwickSetExecutionResult({success: true}))",
       std::string(kE) + "Script had unhandled promise rejection(s)"},
      {std::string("_tarnwickSetExecutionResult({success: true})\0//", 46), std::string(kE) + "Script text contains a NUL byte"},
      {"if (_tarnwickArguments === 'null' && _tarnwickFeatureFlags === 'null' && "
       "_tarnwickServiceConfiguration === 'null') _tarnwickSetExecutionResult({success: true})",
       "success"},
      {"const u = _tarnwickGenerateUid(), v = _tarnwickGenerateUid();"
       "if (/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u) && u !== v &&"
       " _tarnwickGenerateUid.length === 0 && _tarnwickCallPal.length === 2 &&"
       " _tarnwickCallPal.name === '_tarnwickCallPal' && _tarnwickAsLookup.name === '_tarnwickAsLookup')"
       " _tarnwickSetExecutionResult({success: true})",
       "success"},
  };
  // The script text is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.script), c.expected) << c.script;
  }
}

TEST(Interpreter, ThrownInterruptedReadsAsTimeOutAndDeepRecursionIsAScriptError) {
  // A thrown Error whose message is 'interrupted' is reported as a time-out after 0 seconds. For
  // deep recursion only the error prefix is checked, because the engine's own wording is not fixed
  // here.
  EXPECT_TRUE(run("throw new Error('interrupted')").starts_with(std::string(kE) + "Script execution timed out after 0."));
  auto deep = run("function f(n) { return f(n + 1) + 1 } f(0)");
  EXPECT_TRUE(deep.starts_with(kE)) << deep;
}

TEST(Interpreter, TimeOutEndsBusyLoopsAtTopLevelAndInJobs) {
  // A one-second limit ends an endless loop at top level, and the message names that limit.
  auto top = run("for (;;) {}", {}, 1);
  EXPECT_TRUE(top.starts_with(std::string(kE) + "Script execution timed out after 1")) << top;
  // In a job the abort is an exception inside the job: it rejects the job's promise, which nothing
  // handles, and the run still ends.
  EXPECT_EQ(run("Promise.resolve().then(() => { for (;;) {} })", {}, 1),
            std::string(kE) + "Script had unhandled promise rejection(s)");
}

TEST(Interpreter, MemoryCapHolds) {
  InterpreterOptions options;
  // 8 × 1024 × 1024 = 8388608 bytes, small enough for the growing array to hit quickly.
  options.memory_limit_bytes = 8u * 1024u * 1024u;
  auto interpreter = make({}, options);
  auto r = interpreter->run_blocking("let a = []; for (;;) a.push('x'.repeat(1000) + a.length)", std::nullopt, 30);
  // The engine reports "out of memory", unless it ran out while building that very error.
  auto text = outcome(r);
  EXPECT_TRUE(text == std::string(kE) + "out of memory" || text == std::string(kE) + "No Exception Message") << text;
  // Zero is no limit of zero bytes: the default cap applies and scripts run.
  options.memory_limit_bytes = 0;
  auto unlimited = make({}, options);
  EXPECT_EQ(outcome(unlimited->run_blocking("_tarnwickSetExecutionResult({success: true})", std::nullopt, 5)), "success");
}

TEST(Interpreter, RejectionTrackerLogsReason) {
  // Captures log events only for the duration of this test, so only the single rejection below is
  // seen.
  log::Capture capture;
  run("Promise.reject('why')");
  auto events = capture.with_message("Unhandled promise rejection: string(\"why\")");
  ASSERT_EQ(events.size(), 1u);
  // The reason is logged once at Error level under the interpreter's own target.
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "tarnwick::procedure::javascript::qev::interpreter");
}

HostServices parking_services() {
  // Only call_pal is replaced. The other services stay default-constructed, because these scripts
  // call nothing else.
  HostServices services;
  services.call_pal = parking_call;
  return services;
}

TEST(Interpreter, AwaitableRunResumesOnTheCallersExecutor) {
  // io.run returns once the coroutine ends, so got is written on this thread before it is checked.
  asio::io_context io;
  auto interpreter = make();
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = outcome(co_await interpreter->run("_tarnwickSetExecutionResult({message: 'async'})", std::nullopt, 5));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "failure: async");
}

TEST(HostCall, CompletionsFromOtherThreadsSettleThePromises) {
  take_parked();
  auto interpreter = make(parking_services());
  // Completions are parked in the order the script calls the host function, which here is 'a',
  // 'b', 'c'.
  std::thread completer([] {
    auto calls = wait_parked(3);
    ASSERT_EQ(calls.size(), 3u);
    // A parked call still has time left before its deadline.
    EXPECT_GT(calls[0].remaining().count(), 0);
    // resolve_text hands the script text that it parses itself. reject becomes an Error whose
    // message is the given text. resolve_with builds the value inside the context. Together they
    // give "1|went wrong|7".
    calls[0].resolve_text("{\"a\":1}");
    calls[1].reject("went wrong");
    calls[2].resolve_with([](JSContext* ctx) { return JS_NewInt32(ctx, 7); });
  });
  auto r = interpreter->run_blocking(
      "Promise.all([_tarnwickCallPal('a', []), _tarnwickCallPal('b', []).catch(e => e.message),"
      " _tarnwickCallPal('c', [])]).then(([a, b, c]) => _tarnwickSetExecutionResult("
      "{success: false, message: JSON.parse(a).a + '|' + b + '|' + c}))",
      std::nullopt, 30);
  // Joined before the check, so the completer's own assertions are finished.
  completer.join();
  EXPECT_EQ(outcome(r), "failure: 1|went wrong|7");
}

TEST(HostCall, DroppedCompletionRejectsAtOnce) {
  take_parked();
  auto interpreter = make(parking_services());
  // The completion is destroyed unanswered when the vector returned by wait_parked goes out of
  // scope. The script is rejected with kDroppedCallText long before the 30-second limit.
  std::thread dropper([] { wait_parked(1); });  // destroyed unanswered
  auto r = interpreter->run_blocking(
      "_tarnwickCallPal('a', []).catch(e => _tarnwickSetExecutionResult({message: e.message}))", std::nullopt, 30);
  dropper.join();
  EXPECT_EQ(outcome(r), std::string("failure: ") + kDroppedCallText);
}

TEST(HostCall, OuterDeadlineEndsAStuckCall) {
  take_parked();
  log::Capture capture;
  InterpreterOptions options;
  // With a one-second run and a 100 ms margin, the stuck call is rejected with kOuterDeadlineText.
  // Nothing handles that rejection, so the run fails as unhandled and the reason is logged once.
  options.outer_deadline_margin = std::chrono::milliseconds(100);
  auto interpreter = make(parking_services(), options);
  auto r = interpreter->run_blocking("_tarnwickCallPal('stuck', [])", std::nullopt, 1);
  EXPECT_EQ(outcome(r), std::string(kE) + "Script had unhandled promise rejection(s)");
  auto events = capture.with_message(std::string("Unhandled promise rejection: exception(Error: ") + kOuterDeadlineText + ")");
  EXPECT_EQ(events.size(), 1u);
  // Answering after the deadline is harmless.
  for (auto& late : take_parked()) late.resolve_text("late");
}

TEST(HostCall, DroppingWithCallsOutstandingAndLateCompletionsAreHarmless) {
  take_parked();
  std::vector<HostCallCompletion> late;
  {
    // The interpreter is scoped so it is destroyed while both calls are still outstanding. The
    // completions survive it and are answered before and after its destruction.
    auto interpreter = make(parking_services());
    auto r = interpreter->run_blocking("_tarnwickCallPal('a', []); _tarnwickCallPal('b', []); throw new Error('stop')",
                                       std::nullopt, 30);
    EXPECT_EQ(outcome(r), std::string(kE) + "stop");
    late = take_parked();
    ASSERT_EQ(late.size(), 2u);
    late[0].resolve_text("posted before the drop");
  }
  late[1].resolve_with([](JSContext* ctx) { return JS_NewInt32(ctx, 1); });  // after the drop
  // Even with the interpreter gone, answering marks the completion as settled.
  EXPECT_FALSE(late[1].pending());
}

}  // namespace
}  // namespace tarnwick::procedure::javascript
