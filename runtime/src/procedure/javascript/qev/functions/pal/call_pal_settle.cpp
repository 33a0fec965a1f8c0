/*
 * Settles the script's promise for one call. Reject is the default, and resolve is chosen only
 * once the JSON string has actually been made. The chosen function is called with one argument. A
 * failure inside resolve or reject is taken out of the context and reported on standard output and
 * in the log.
 */
#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_settle.hpp"

#include <cstdio>

#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

namespace {

// Gives the exception's text for the report, or a fixed text when the engine yields no string for
// it.
std::string exception_text(JSContext* ctx, JSValueConst exception) {
  const char* s = JS_ToCString(ctx, exception);
  std::string out = s ? s : "exception without a text";
  JS_FreeCString(ctx, s);
  return out;
}

}  // namespace

void settle_call_pal(JSContext* ctx, JSValueConst resolve, JSValueConst reject,
                     const TarnwickResult<std::string>& outcome) {
  JSValue argument;
  JSValueConst settle = reject;
  if (outcome) {
    argument = JS_NewStringLen(ctx, outcome->data(), outcome->size());
    // When the string cannot be made, the engine's pending exception becomes the argument and
    // settle stays reject.
    if (JS_IsException(argument)) {
      argument = JS_GetException(ctx);
    } else {
      settle = resolve;
    }
  } else {
    // Throwing and then taking the exception yields the TypeError object and leaves nothing
    // pending in ctx.
    JS_ThrowTypeError(ctx, "%s", script_error_message(outcome.error()).c_str());
    argument = JS_GetException(ctx);
  }
  JSValue returned = JS_Call(ctx, settle, JS_UNDEFINED, 1, &argument);
  // The argument is owned here, being a new string or a taken exception; resolve and reject stay
  // the caller's.
  JS_FreeValue(ctx, argument);
  if (JS_IsException(returned)) {
    // Taking the failure clears it from ctx, so settling never leaves an exception pending.
    JSValue failure = JS_GetException(ctx);
    const std::string text = "promise handle function returned error:" + exception_text(ctx, failure);
    JS_FreeValue(ctx, failure);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
    log::error(log_target, text);
  }
  JS_FreeValue(ctx, returned);
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
