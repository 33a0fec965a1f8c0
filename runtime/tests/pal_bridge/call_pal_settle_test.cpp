// Settling a call's promise: resolve with the text, reject with the runtime error's TypeError,
// and a failing resolve or reject reported on standard output and in the log.
#include <quickjs.h>

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_settle.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {
namespace {

class SettleTest : public ::testing::Test {
 protected:
  // ctx_ is built from rt_, which works only because rt_ is declared before ctx_.
  SettleTest() : rt_(JS_NewRuntime()), ctx_(JS_NewContext(rt_)) {}
  // The context is freed before its runtime.
  ~SettleTest() override {
    JS_FreeContext(ctx_);
    JS_FreeRuntime(rt_);
  }
  // The caller owns the returned value and must free it.
  JSValue eval(const char* code) { return JS_Eval(ctx_, code, strlen(code), "<test>", JS_EVAL_TYPE_GLOBAL); }
  std::string global_text(const char* name) {
    JSValue v = eval(name);
    const char* s = JS_ToCString(ctx_, v);
    // An empty string stands for a value that could not be converted to text.
    std::string out = s ? s : "";
    JS_FreeCString(ctx_, s);
    JS_FreeValue(ctx_, v);
    return out;
  }
  // Settles a promise whose then-handlers record what it settled with in `seen`.
  void settle(const TarnwickResult<std::string>& outcome) {
    JSValue funcs[2];
    // JS_NewPromiseCapability fills funcs[0] with the resolve function and funcs[1] with the
    // reject function.
    JSValue promise = JS_NewPromiseCapability(ctx_, funcs);
    JSValue global = JS_GetGlobalObject(ctx_);
    // JS_SetPropertyStr takes the promise reference, so it is not freed here.
    JS_SetPropertyStr(ctx_, global, "p", promise);
    JS_FreeValue(ctx_, global);
    // The handlers write the outcome into the global `seen`; the value eval returns is freed at
    // once.
    JS_FreeValue(ctx_, eval("var seen = ''; p.then(v => { seen = 'resolved ' + v; }, "
                            "e => { seen = 'rejected ' + e.name + ': ' + e.message; });"));
    // The test keeps its references to both functions and frees them only after this call.
    settle_call_pal(ctx_, funcs[0], funcs[1], outcome);
    JS_FreeValue(ctx_, funcs[0]);
    JS_FreeValue(ctx_, funcs[1]);
    JSContext* job_ctx;
    // Then-handlers run as queued jobs, so nothing reaches `seen` until the job queue is run. The
    // loop stops when no job is left (0) or a job fails (negative).
    while (JS_ExecutePendingJob(rt_, &job_ctx) > 0) {
    }
  }

  JSRuntime* rt_;
  JSContext* ctx_;
};

TEST_F(SettleTest, ResolvesWithTheTextOrRejectsWithTheErrorsTypeError) {
  // A success resolves with the text exactly as given.
  settle(std::string(R"({"success":true,"response":[],"error_message":""})"));
  EXPECT_EQ(global_text("seen"), R"(resolved {"success":true,"response":[],"error_message":""})");
  settle(std::unexpected(TarnwickError::specific_script_interpreter_error(
      "PAL command called that isn't handled by runtime: curl")));
  EXPECT_EQ(global_text("seen"),
            "rejected TypeError: Error converting from 'TarnwickError' into js 'Error': Could not effectively "
            "interpret the script: PAL command called that isn't handled by runtime: curl");
}

TEST_F(SettleTest, AFailingSettleIsLoggedAtError) {
  log::Capture capture;
  // The same throwing function serves as both resolve and reject, so any settle fails.
  JSValue thrower = eval("(function () { throw new Error('boom'); })");
  ::testing::internal::CaptureStdout();
  // A success outcome calls the resolve function, which throws.
  settle_call_pal(ctx_, thrower, thrower, std::string("{}"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  JS_FreeValue(ctx_, thrower);
  // The printed text holds the error's name as well as its message ("Error: boom").
  EXPECT_EQ(out, "promise handle function returned error:Error: boom\n");
  const auto events = capture.with_message("promise handle function returned error:Error: boom");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
}

}  // namespace
}  // namespace tarnwick::procedure::javascript::qev::functions::pal
