// A failing resolve or reject is reported on standard output and logged at ERROR.
#include <quickjs.h>

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/src/procedure/javascript/host_call.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript {
namespace {

// report_settle_failure reads the exception pending in the context and reports it on standard
// output and in the log.
TEST(SettleFailure, IsWrittenToStandardOutputAndLoggedAtError) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  const char* code = "(function () { throw new Error('boom'); })";
  JSValue thrower = JS_Eval(ctx, code, std::strlen(code), "<test>", JS_EVAL_TYPE_GLOBAL);
  // Calling the function leaves its exception pending in ctx, which is what the report reads.
  JSValue returned = JS_Call(ctx, thrower, JS_UNDEFINED, 0, nullptr);
  ASSERT_TRUE(JS_IsException(returned));
  // The capture starts after the throw, so only the report's own line can be counted.
  log::Capture capture;
  ::testing::internal::CaptureStdout();
  report_settle_failure(ctx);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The context is freed only after the report, since the report reads from it.
  JS_FreeValue(ctx, thrower);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  // Only the error's message "boom" is printed here, without the error's name.
  EXPECT_EQ(out, "promise handle function returned error:boom\n");
  const auto events = capture.with_message("promise handle function returned error:boom");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
}

}  // namespace
}  // namespace tarnwick::procedure::javascript
