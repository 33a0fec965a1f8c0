#include "runtime/src/procedure/javascript/qev/functions/pal/call_pal_arguments.hpp"

#include "runtime/src/procedure/javascript/host_function.hpp"
#include "runtime/src/utils/text_cut.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace tarnwick::procedure::javascript::qev::functions::pal {

namespace {

// Names of the integer types an element passes through on its way to a byte.
constexpr std::string_view element_type = "i32";
constexpr std::string_view byte_type = "u8";

std::string conversion_error(std::string_view found, std::string_view wanted,
                             std::string_view detail = {}) {
  std::string out = "Error converting from js '" + std::string(found) + "' into type '" +
                    std::string(wanted) + "'";
  if (!detail.empty()) out += ": " + std::string(detail);
  return out;
}

// The element as a 32-bit signed value: integers as they are, other numbers truncated toward
// zero with NaN as 0 and out-of-range values clamped to the type's bounds.
std::optional<std::int32_t> element_value(JSValueConst v) {
  const int tag = JS_VALUE_GET_NORM_TAG(v);
  if (tag == JS_TAG_INT) return JS_VALUE_GET_INT(v);
  if (tag != JS_TAG_FLOAT64) return std::nullopt;
  const double d = JS_VALUE_GET_FLOAT64(v);
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (d >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(std::trunc(d));
}

}  // namespace

std::expected<CallPalArguments, std::string> convert_call_pal_arguments(JSContext* ctx, int argc,
                                                                        JSValueConst* argv) {
  if (argc < 2) {
    return std::unexpected("Error calling function with " + std::to_string(argc) +
                           " argument(s) while 2 where expected");
  }
  CallPalArguments out;
  if (!JS_IsString(argv[0])) return std::unexpected(conversion_error(host_fn::kind_name(ctx, argv[0]), "string"));
  std::size_t length = 0;
  const char* text = JS_ToCStringLen(ctx, &length, argv[0]);
  if (text == nullptr) return std::unexpected(conversion_error("string", "string", "out of memory"));
  // A name longer than any command names none; only as much of it as its error repeats is copied.
  out.command = utils::cut_text(std::string_view(text, length), utils::kWordBytesEchoed);
  JS_FreeCString(ctx, text);

  if (JS_VALUE_GET_TAG(argv[1]) != JS_TAG_OBJECT || JS_IsArray(ctx, argv[1]) <= 0) {
    return std::unexpected(conversion_error(host_fn::kind_name(ctx, argv[1]), "array"));
  }
  // A `length` that cannot be read (a throwing getter of a Proxy, say) ends the call as an element
  // that cannot be read does; the script's exception goes with it.
  JSValue length_value = JS_GetPropertyStr(ctx, argv[1], "length");
  std::uint32_t count = 0;
  const bool unreadable = JS_IsException(length_value) || JS_ToUint32(ctx, &count, length_value) < 0;
  JS_FreeValue(ctx, length_value);
  if (unreadable) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::unexpected(conversion_error("exception", "array"));
  }
  const std::string over_bound =
      "more than " + std::to_string(javascript::kMaxRequestBytesOutstanding) + " bytes outstanding";
  if (auto pool = javascript::request_bytes(ctx)) {
    out.held = pool->take(count);
    if (!out.held) return std::unexpected(conversion_error(host_fn::kind_name(ctx, argv[1]), "array", over_bound));
  } else if (count > javascript::kMaxRequestBytesOutstanding) {
    return std::unexpected(conversion_error(host_fn::kind_name(ctx, argv[1]), "array", over_bound));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    JSValue element = JS_GetPropertyUint32(ctx, argv[1], i);
    const auto value = element_value(element);
    std::string found = value ? std::string() : host_fn::kind_name(ctx, element);
    JS_FreeValue(ctx, element);
    if (!value) return std::unexpected(conversion_error(found, element_type));
    if (*value < 0) return std::unexpected(conversion_error(element_type, byte_type, "Underflow"));
    if (*value > 255) return std::unexpected(conversion_error(element_type, byte_type, "Overflow"));
    out.request.push_back(static_cast<std::uint8_t>(*value));
  }
  return out;
}

std::optional<CallPalArguments> take_call_pal_arguments(JSContext* ctx, int argc, JSValueConst* argv) {
  auto converted = convert_call_pal_arguments(ctx, argc, argv);
  if (!converted) {
    JS_ThrowTypeError(ctx, "%s", converted.error().c_str());
    return std::nullopt;
  }
  return std::move(*converted);
}

}  // namespace tarnwick::procedure::javascript::qev::functions::pal
