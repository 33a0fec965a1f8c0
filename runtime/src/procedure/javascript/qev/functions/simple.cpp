// The synchronous host functions without outside dependencies: the result a script declares, its
// log lines and fresh UUIDs.
#include <openssl/rand.h>

#include <array>
#include <string>

#include "runtime/src/models/uuid.hpp"
#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/procedure/javascript/qev/functions/functions.hpp"
#include "runtime/src/procedure/javascript/run_state.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript::functions {
namespace {

// Script log lines go under this target, apart from the interpreter's own target.
constexpr std::string_view kLogTarget = "tarnwick::procedure::javascript::qev::functions::log";

// A script value as the execution-result reader sees it.
class ValueView : public procedure::models::ScriptValueView {
 public:
  // Borrows the context and the value: it neither duplicates nor frees v_, so it must not outlive
  // the argument it wraps, as in the single use in set_execution_result.
  ValueView(JSContext* ctx, JSValueConst v) : ctx_(ctx), v_(v) {}
  bool is_object() const override { return JS_IsObject(v_); }
  std::string type_name() const override { return host_fn::kind_name(ctx_, v_); }
  // Reads one property as a bool or a string, and as Other for anything else. A getter that throws
  // has its exception taken and freed so none stays pending, and yields Other. A string that fails
  // to convert also leaves Other.
  Property property(std::string_view name) const override {
    JSValue p = JS_GetPropertyStr(ctx_, v_, std::string(name).c_str());
    Property out = Other{};
    if (JS_IsException(p)) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
    } else if (JS_IsBool(p)) {
      out = static_cast<bool>(JS_ToBool(ctx_, p));
    } else if (JS_IsString(p)) {
      if (auto text = host_fn::to_text(ctx_, p)) out = std::move(*text);
    }
    JS_FreeValue(ctx_, p);
    return out;
  }

 private:
  JSContext* ctx_;
  JSValueConst v_;
};

// Builds the ExecutionResult from the first argument and stores it through procedure_result, from
// which run_on_thread takes it after the job phase.
JSValue set_execution_result(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (!host_fn::check_argc(ctx, argc, 1)) return JS_EXCEPTION;
  procedure_result::set_execution_result(ExecutionResult::from_script_value(ValueView(ctx, argv[0])));
  return JS_UNDEFINED;
}

// Only these five lower-case words are accepted; any other word, including one that differs only
// in case, is an error whose text repeats the word.
TarnwickResult<log::Level> parse_script_log_level(const std::string& word) {
  if (word == "trace") return log::Level::Trace;
  if (word == "debug") return log::Level::Debug;
  if (word == "info") return log::Level::Info;
  if (word == "warn") return log::Level::Warn;
  if (word == "error") return log::Level::Error;
  return std::unexpected(TarnwickError::script_runtime_error("Invalid log level specified " + word));
}

// Logs the first argument at the level named by the optional second argument, info by default. A
// bad level word does not throw: the message is not logged, and an error line naming the word is
// logged instead. Only a failed conversion of either argument raises a script exception.
JSValue script_log(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (!host_fn::check_argc(ctx, argc, 1)) return JS_EXCEPTION;
  auto message = host_fn::to_text(ctx, argv[0]);
  if (!message) return JS_EXCEPTION;
  std::string level_word = "info";
  if (argc >= 2) {
    // A level word is a name: one longer than any level is kept only as far as an error repeats it.
    auto given = host_fn::to_word(ctx, argv[1]);
    if (!given) return JS_EXCEPTION;
    level_word = std::move(*given);
  }
  auto level = parse_script_log_level(level_word);
  if (level) {
    log::log(*level, kLogTarget, std::move(*message));
  } else {
    log::error(kLogTarget, level.error().message());
  }
  return JS_UNDEFINED;
}

// Draws 16 bytes from OpenSSL's random source and formats them as a version 4 UUID string. If the
// source reports failure, the script gets an InternalError instead of an id.
JSValue generate_uid(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return JS_ThrowInternalError(ctx, "The system's random source failed");
  }
  std::string text = tarnwick::models::uuid_v4_from_bytes(bytes).to_string();
  return JS_NewStringLen(ctx, text.data(), text.size());
}

}  // namespace

// The declared length is 1, and the function itself checks argc.
TarnwickResult<void> register_set_execution_result(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickSetExecutionResult", set_execution_result, 1, false);
}
TarnwickResult<void> register_log(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickLog", script_log, 1, false);
}
TarnwickResult<void> register_generate_uid(JSContext* ctx) {
  return host_fn::define_global_function(ctx, "_tarnwickGenerateUid", generate_uid, 0, false);
}

}  // namespace tarnwick::procedure::javascript::functions
