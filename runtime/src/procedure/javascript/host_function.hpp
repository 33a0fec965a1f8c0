// The conventions every host function given to scripts follows: how it is put on the global object,
// how its argument count is checked, how its arguments are converted (strictly: no coercion), and
// how runtime errors and engine errors cross between the two sides.
#pragma once

#include <quickjs.h>

#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure::javascript::host_fn {

// The kind of a script value as the conversion errors name it: "undefined", "null", "bool", "int",
// "float", "string", "symbol", "array", "constructor", "function", "promise", "exception",
// "object", "module", "big_int", "uninitialized", or "Unknown type".
std::string kind_name(JSContext* ctx, JSValueConst value);

// Throws the missing-argument TypeError and returns false when fewer than `required` were given.
bool check_argc(JSContext* ctx, int argc, int required);
// A script string as UTF-8 text; any other value throws the conversion TypeError and gives nothing.
std::optional<std::string> to_text(JSContext* ctx, JSValueConst value);
// A script string that names something (a command, a level, an address) as UTF-8 text, for a
// name no longer than `kWordBytesEchoed`; a longer one is copied only as its cut prefix (which
// ends with the cut marker, so it names nothing the host knows). Any other value throws as
// `to_text` does.
std::optional<std::string> to_word(JSContext* ctx, JSValueConst value);
// Throws "Error converting from js '<found>' into type '<wanted>'" (+ ": <detail>" when given).
JSValue throw_conversion(JSContext* ctx, std::string_view found, std::string_view wanted,
                         std::string_view detail = {});

// Defines a function on the global object: `length` as given (configurable, neither writable nor
// enumerable), `name` set to `global_name` only when `set_name` (the engine's default otherwise).
TarnwickResult<void> define_global_function(JSContext* ctx, const char* global_name, JSCFunction* fn,
                                            int length, bool set_name);
// A string property of the global object.
TarnwickResult<void> define_global_string(JSContext* ctx, const char* global_name, const std::string& text);

// An engine failure as the runtime's error: SpecificScriptInterpreterError with the engine's text.
TarnwickError from_script_error(std::string engine_text);
// The pending exception's text (its message for an Error, its string form otherwise), kept up to
// `max_bytes` and cut with the marker beyond; clears it.
std::string take_exception_text(JSContext* ctx, std::size_t max_bytes = std::string::npos);
// A runtime error as a script exception's message:
// "Error converting from 'TarnwickError' into js 'Error': <display text>".
std::string into_script_error_text(const TarnwickError& error);
// Throws a TypeError carrying `into_script_error_text(error)`.
JSValue throw_tarnwick_error(JSContext* ctx, const TarnwickError& error);

// An Error object whose message is `message` (new reference; JS_EXCEPTION when out of memory).
JSValue new_error(JSContext* ctx, std::string_view message);

// The engine's debug form of a value: its type name, then its value in parentheses where it has one.
// A value's text is kept up to `max_text_bytes`, cut with the marker beyond.
std::string debug_form(JSContext* ctx, JSValueConst value, std::size_t max_text_bytes = std::string::npos);

}  // namespace tarnwick::procedure::javascript::host_fn
