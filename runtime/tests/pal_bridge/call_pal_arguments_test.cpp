// The argument rules of `_tarnwickCallPal`, through the engine: what a script passes and the
// TypeError it gets at once for what is refused.
#include <quickjs.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_arguments.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {
namespace {

// Returns "<command>:<bytes, comma-separated>" for accepted arguments.
JSValue convert(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // take_call_pal_arguments gives an empty result when it refuses the arguments. Returning
  // JS_EXCEPTION then hands the pending TypeError to the calling script, where run() catches it.
  auto args = take_call_pal_arguments(ctx, argc, argv);
  if (!args) return JS_EXCEPTION;
  std::string out = args->command + ":";
  for (std::size_t i = 0; i < args->request.size(); ++i) {
    // A comma goes before every byte except the first: [8, 1] becomes "8,1", and an empty array
    // adds nothing.
    out += (i ? "," : "") + std::to_string(args->request[i]);
  }
  // The length is passed explicitly, so bytes beyond ASCII in the command are copied as they are.
  return JS_NewStringLen(ctx, out.data(), out.size());
}

class CallPalArgumentsTest : public ::testing::Test {
 protected:
  // ctx_ is built from rt_, which works only because rt_ is declared before ctx_.
  CallPalArgumentsTest() : rt_(JS_NewRuntime()), ctx_(JS_NewContext(rt_)) {
    JSValue global = JS_GetGlobalObject(ctx_);
    // Registered with length 2; the argument count is checked by take_call_pal_arguments, not by
    // the engine.
    JS_SetPropertyStr(ctx_, global, "convert", JS_NewCFunction(ctx_, convert, "convert", 2));
    JS_FreeValue(ctx_, global);
  }
  // The context is freed before the runtime that owns it.
  ~CallPalArgumentsTest() override {
    JS_FreeContext(ctx_);
    JS_FreeRuntime(rt_);
  }

  // The call's value, or "TypeError: <message>" when it threw.
  std::string run(const std::string& call) {
    // The call is wrapped in a try inside an arrow function, so a thrown error comes back as the
    // text "name: message" and never escapes JS_Eval.
    const std::string code =
        "(() => { try { return convert(" + call + "); } catch (e) { return e.name + ': ' + e.message; } })()";
    JSValue v = JS_Eval(ctx_, code.c_str(), code.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
    const char* s = JS_ToCString(ctx_, v);
    // JS_ToCString can fail and return null, which is shown as "<no string>".
    std::string out = s ? s : "<no string>";
    JS_FreeCString(ctx_, s);
    JS_FreeValue(ctx_, v);
    return out;
  }

  JSRuntime* rt_;
  JSContext* ctx_;
};

TEST_F(CallPalArgumentsTest, AcceptsANameAndAnArrayOfBytes) {
  EXPECT_EQ(run("'Curl', [8, 1]"), "Curl:8,1");
  // Arguments after the second are ignored, and an empty array gives an empty byte list.
  EXPECT_EQ(run("'curl', [], 'ignored'"), "curl:");
  // Numbers are cut toward zero and NaN becomes 0, so 1.9 becomes 1 and -0.5 becomes 0 rather than
  // an underflow.
  EXPECT_EQ(run("'X', [1.9, -0.5, NaN, 255, 0]"), "X:1,0,0,255,0");
  // The expression evaluates to 7 before the call is made, and a command name beyond ASCII is kept
  // unchanged.
  EXPECT_EQ(run("'é', [2**40 - 2**40 + 7]"), "é:7");
}

TEST_F(CallPalArgumentsTest, RefusesWhatIsNotANameAndAnArrayOfBytes) {
  // Only a real Array is accepted for the bytes: typed arrays, array-like objects, functions and
  // undefined are refused. The range check names i32 even for 1e12 and -Infinity, and it reports
  // an Overflow or Underflow suffix. A hole in an array reads as undefined.
  const std::pair<const char*, const char*> cases[] = {
      {"'Curl'", "TypeError: Error calling function with 1 argument(s) while 2 where expected"},
      {"", "TypeError: Error calling function with 0 argument(s) while 2 where expected"},
      {"5, []", "TypeError: Error converting from js 'int' into type 'string'"},
      {"1.5, []", "TypeError: Error converting from js 'float' into type 'string'"},
      {"null, []", "TypeError: Error converting from js 'null' into type 'string'"},
      {"'Curl', 'abc'", "TypeError: Error converting from js 'string' into type 'array'"},
      {"'Curl', new Uint8Array([1])", "TypeError: Error converting from js 'object' into type 'array'"},
      {"'Curl', {length: 1, 0: 1}", "TypeError: Error converting from js 'object' into type 'array'"},
      {"'Curl', () => 1", "TypeError: Error converting from js 'function' into type 'array'"},
      {"'Curl', undefined", "TypeError: Error converting from js 'undefined' into type 'array'"},
      {"'Curl', [256]", "TypeError: Error converting from js 'i32' into type 'u8': Overflow"},
      {"'Curl', [1, -1]", "TypeError: Error converting from js 'i32' into type 'u8': Underflow"},
      {"'Curl', [1e12]", "TypeError: Error converting from js 'i32' into type 'u8': Overflow"},
      {"'Curl', [-Infinity]", "TypeError: Error converting from js 'i32' into type 'u8': Underflow"},
      {"'Curl', ['1']", "TypeError: Error converting from js 'string' into type 'i32'"},
      {"'Curl', [true]", "TypeError: Error converting from js 'bool' into type 'i32'"},
      {"'Curl', [1, , 2]", "TypeError: Error converting from js 'undefined' into type 'i32'"},
      {"'Curl', [[1]]", "TypeError: Error converting from js 'array' into type 'i32'"},
      {"'Curl', [10n]", "TypeError: Error converting from js 'big_int' into type 'i32'"},
      {"'Curl', [Promise.resolve(1)]", "TypeError: Error converting from js 'promise' into type 'i32'"},
      {"'Curl', [class A {}]", "TypeError: Error converting from js 'constructor' into type 'i32'"},
      {"'Curl', [new Error('x')]", "TypeError: Error converting from js 'exception' into type 'i32'"},
      {"'Curl', [Symbol('s')]", "TypeError: Error converting from js 'symbol' into type 'i32'"},
      // The command is converted first; conversion stops at the first refused element.
      {"7, [300]", "TypeError: Error converting from js 'int' into type 'string'"},
      {"'Curl', [300, 'x']", "TypeError: Error converting from js 'i32' into type 'u8': Overflow"},
  };
  // The call text is printed with a failure so the failing case can be found.
  for (const auto& [call, expected] : cases) EXPECT_EQ(run(call), expected) << call;
}

}  // namespace
}  // namespace tarnwick::procedure::javascript::qev::functions::pal
