/*
 * Applies the host-function conventions. Conversion, argument-count and runtime errors all reach
 * the script as a TypeError with a fixed text, while engine failures during setup come back as a
 * SpecificScriptInterpreterError holding the engine's exception text. kind_name supplies the type
 * word used by both the conversion errors and debug_form. String arguments go through one reader
 * that hands the engine's buffer back on every path, and take_exception_text clears the pending
 * exception so the context can go on being used.
 */
#include "runtime/src/procedure/javascript/host_function.hpp"

#include <string>

#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::procedure::javascript::host_fn {

std::string kind_name(JSContext* ctx, JSValueConst value) {
  switch (JS_VALUE_GET_NORM_TAG(value)) {
    case JS_TAG_UNDEFINED: return "undefined";
    case JS_TAG_NULL: return "null";
    case JS_TAG_BOOL: return "bool";
    case JS_TAG_INT: return "int";
    case JS_TAG_FLOAT64: return "float";
    case JS_TAG_STRING:
    case JS_TAG_STRING_ROPE: return "string";
    case JS_TAG_SYMBOL: return "symbol";
    case JS_TAG_BIG_INT:
    case JS_TAG_SHORT_BIG_INT: return "big_int";
    case JS_TAG_MODULE: return "module";
    case JS_TAG_UNINITIALIZED: return "uninitialized";
    case JS_TAG_EXCEPTION: return "exception";
    case JS_TAG_OBJECT: {
      // Objects are tested most specific first: an array before a callable, and a constructor
      // before a plain function, since a constructor is also a function. JS_IsArray can return -1,
      // so it is compared with 1.
      if (JS_IsArray(ctx, value) == 1) return "array";
      if (JS_IsConstructor(ctx, value)) return "constructor";
      if (JS_IsFunction(ctx, value)) return "function";
      // JS_PromiseState is negative for a non-promise, so any state, pending or settled, counts as
      // "promise".
      if (static_cast<int>(JS_PromiseState(ctx, value)) >= 0) return "promise";
      if (JS_IsError(ctx, value)) return "exception";
      return "object";
    }
    default: return "Unknown type";
  }
}

bool check_argc(JSContext* ctx, int argc, int required) {
  if (argc >= required) return true;
  // For argc 0 and required 1 the text is "Error calling function with 0 argument(s) while 1 where
  // expected".
  std::string text = "Error calling function with " + std::to_string(argc) + " argument(s) while " +
                     std::to_string(required) + " where expected";
  // The text is passed through "%s" so that a '%' in it is not read as a format directive.
  JS_ThrowTypeError(ctx, "%s", text.c_str());
  return false;
}

JSValue throw_conversion(JSContext* ctx, std::string_view found, std::string_view wanted, std::string_view detail) {
  std::string text = "Error converting from js '" + std::string(found) + "' into type '" + std::string(wanted) + "'";
  if (!detail.empty()) text += ": " + std::string(detail);
  return JS_ThrowTypeError(ctx, "%s", text.c_str());
}

namespace {

// What `keep` makes of a script string's UTF-8 text, read in place; any other value throws the
// conversion TypeError and gives nothing.
template <class Keep>
std::optional<std::string> read_script_string(JSContext* ctx, JSValueConst value, Keep keep) {
  // Only real strings pass; a number or a String object is refused rather than coerced.
  if (!JS_IsString(value)) {
    throw_conversion(ctx, kind_name(ctx, value), "string");
    return std::nullopt;
  }
  std::size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, value);
  // A null result means the engine already has an exception pending, so nothing more is thrown.
  if (!s) return std::nullopt;
  // The engine's buffer goes back to it even when the copy fails for want of memory.
  struct Give {
    JSContext* ctx;
    const char* s;
    ~Give() { JS_FreeCString(ctx, s); }
  } give{ctx, s};
  // len comes from the engine, so NUL bytes inside the string are kept.
  return keep(std::string_view(s, len));
}

}  // namespace

std::optional<std::string> to_text(JSContext* ctx, JSValueConst value) {
  return read_script_string(ctx, value, [](std::string_view text) { return std::string(text); });
}

std::optional<std::string> to_word(JSContext* ctx, JSValueConst value) {
  // Judged before it is copied: only what an echo of it keeps leaves the engine.
  return read_script_string(ctx, value,
                     [](std::string_view text) { return utils::cut_text(text, utils::kWordBytesEchoed); });
}

TarnwickError from_script_error(std::string engine_text) {
  return TarnwickError::specific_script_interpreter_error(std::move(engine_text));
}

std::string take_exception_text(JSContext* ctx, std::size_t max_bytes) {
  JSValue exception = JS_GetException(ctx);
  std::string text;
  // shown starts as a second reference to the exception and is swapped for the message only when
  // the exception is an Error whose message is a string; both references are freed at the end.
  JSValue shown = JS_DupValue(ctx, exception);
  if (JS_IsError(ctx, exception)) {
    JSValue m = JS_GetPropertyStr(ctx, exception, "message");
    if (JS_IsString(m)) {
      JS_FreeValue(ctx, shown);
      shown = m;
    } else {
      JS_FreeValue(ctx, m);
    }
  }
  if (const char* s = JS_ToCString(ctx, shown)) {
    text = utils::cut_text(s, max_bytes);
    JS_FreeCString(ctx, s);
  } else {
    // If converting to text throws, that second exception is taken and dropped so that none stays
    // pending.
    JS_FreeValue(ctx, JS_GetException(ctx));
    text = "<unprintable exception>";
  }
  JS_FreeValue(ctx, shown);
  JS_FreeValue(ctx, exception);
  return text;
}

std::string into_script_error_text(const TarnwickError& error) {
  std::string text = "Error converting from 'TarnwickError' into js 'Error'";
  std::string message = error.message();
  // An empty message leaves only the prefix, with no trailing colon.
  if (!message.empty()) text += ": " + message;
  return text;
}

JSValue throw_tarnwick_error(JSContext* ctx, const TarnwickError& error) {
  return JS_ThrowTypeError(ctx, "%s", into_script_error_text(error).c_str());
}

JSValue new_error(JSContext* ctx, std::string_view message) {
  JSValue error = JS_NewError(ctx);
  // On failure the engine's exception is already pending and is left for the caller.
  if (JS_IsException(error)) return error;
  JSValue text = JS_NewStringLen(ctx, message.data(), message.size());
  if (JS_IsException(text) ||
      JS_DefinePropertyValueStr(ctx, error, "message", text, JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0) {
    JS_FreeValue(ctx, error);
    return JS_EXCEPTION;
  }
  return error;
}

TarnwickResult<void> define_global_function(JSContext* ctx, const char* global_name, JSCFunction* fn, int length,
                                            bool set_name) {
  // With set_name false the function's name is empty; JS_SetPropertyStr takes over f even on
  // failure, so f is never freed here.
  JSValue f = JS_NewCFunction2(ctx, fn, set_name ? global_name : "", length, JS_CFUNC_generic, 0);
  if (JS_IsException(f)) return std::unexpected(from_script_error(take_exception_text(ctx)));
  JSValue global = JS_GetGlobalObject(ctx);
  int r = JS_SetPropertyStr(ctx, global, global_name, f);
  JS_FreeValue(ctx, global);
  if (r < 0) return std::unexpected(from_script_error(take_exception_text(ctx)));
  return {};
}

TarnwickResult<void> define_global_string(JSContext* ctx, const char* global_name, const std::string& text) {
  JSValue s = JS_NewStringLen(ctx, text.data(), text.size());
  if (JS_IsException(s)) return std::unexpected(from_script_error(take_exception_text(ctx)));
  JSValue global = JS_GetGlobalObject(ctx);
  int r = JS_SetPropertyStr(ctx, global, global_name, s);
  JS_FreeValue(ctx, global);
  if (r < 0) return std::unexpected(from_script_error(take_exception_text(ctx)));
  return {};
}

std::string debug_form(JSContext* ctx, JSValueConst value, std::size_t max_text_bytes) {
  std::string kind = kind_name(ctx, value);
  auto text_of = [&](JSValueConst v) {
    std::string out;
    if (const char* s = JS_ToCString(ctx, v)) {
      // As far as the first NUL, as the text has always been shown.
      out = utils::cut_text(std::string_view(s), max_text_bytes);
      JS_FreeCString(ctx, s);
    } else {
      // A value whose string conversion throws is shown with an empty text, and the exception is
      // cleared.
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
    return out;
  };
  // For example, undefined gives "undefined", the string hi gives string("hi"), 3 gives int(3),
  // and objects, arrays and functions show only their kind.
  if (kind == "undefined" || kind == "null" || kind == "uninitialized") return kind;
  if (kind == "string") return "string(\"" + text_of(value) + "\")";
  if (kind == "object" || kind == "array" || kind == "function" || kind == "constructor" || kind == "promise") return kind;
  return kind + "(" + text_of(value) + ")";
}

}  // namespace tarnwick::procedure::javascript::host_fn
