// The reader's error texts: what was found, what was expected, and the record rules' faults.
#include "runtime/src/utils/json_reader.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick::json {

std::string Error::to_string() const {
  if (!positioned()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Each factory sets the kind and only the field that kind reads. The other fields keep their
// defaults, so describe() must not read them.
Unexpected Unexpected::of_bool(bool b) {
  Unexpected u;
  u.kind = Kind::Bool;
  u.boolean = b;
  return u;
}
Unexpected Unexpected::of_unsigned(std::uint64_t v) {
  Unexpected u;
  u.kind = Kind::Unsigned;
  u.unsigned_value = v;
  return u;
}
Unexpected Unexpected::of_signed(std::int64_t v) {
  Unexpected u;
  u.kind = Kind::Signed;
  u.signed_value = v;
  return u;
}
Unexpected Unexpected::of_float(double v) {
  Unexpected u;
  u.kind = Kind::Float;
  u.float_value = v;
  return u;
}
Unexpected Unexpected::of_str(std::string_view s) {
  Unexpected u;
  u.kind = Kind::Str;
  u.text = std::string(s);
  return u;
}
Unexpected Unexpected::seq() {
  Unexpected u;
  u.kind = Kind::Seq;
  return u;
}
Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::Map;
  return u;
}
Unexpected Unexpected::other(std::string_view description) {
  Unexpected u;
  u.kind = Kind::Other;
  u.text = std::string(description);
  return u;
}

// This switch builds the "found" half of the type and value errors. For example, Bool with true
// gives "boolean `true`" and Str with abc gives "string " followed by debug::str's rendering of
// abc. Other returns its description as is. The return after the switch covers a kind outside the
// enumerators.
std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
    case Kind::Float: return "floating point `" + debug::f64_display(float_value) + "`";
    case Kind::Str: return "string " + debug::str(text);
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Other: return text;
  }
  return text;
}

// The error is built with line and column 0 and leaves positioning to its caller.
Error custom(std::string message) { return Error{std::move(message), 0, 0}; }

Error invalid_type(const Unexpected& found, std::string_view expected) {
  return custom("invalid type: " + found.describe() + ", expected " + std::string(expected));
}

// Because Other prints its text as is, this yields "invalid type: unit variant, expected newtype
// variant".
Error unit_variant_error() { return invalid_type(Unexpected::other("unit variant"), "newtype variant"); }

Error invalid_value(const Unexpected& found, std::string_view expected) {
  // Only the "invalid type" texts say "null"; elsewhere a null is the unit value.
  std::string what = found.kind == Unexpected::Kind::Null ? "unit value" : found.describe();
  return custom("invalid value: " + what + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// One name gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`". An empty
// span would give a bare "one of ", so both callers below handle the empty case first.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom("unknown variant `" + std::string(variant) + "`, there are no variants");
  return custom("unknown variant `" + std::string(variant) + "`, expected " + one_of(expected));
}

// This is a linear search, so with repeated names the first match's index wins. On a miss the
// error is unpositioned; the text reader's read_variant positions it.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> variants) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == name) return i;
  return std::unexpected(unknown_variant(name, variants));
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom("unknown field `" + std::string(field) + "`, there are no fields");
  return custom("unknown field `" + std::string(field) + "`, expected " + one_of(expected));
}

Error missing_field(std::string_view field) { return custom("missing field `" + std::string(field) + "`"); }

Error duplicate_field(std::string_view field) { return custom("duplicate field `" + std::string(field) + "`"); }

// The count decides the noun: ("Point", 1) gives "struct Point with 1 element", while 0 or 2 give
// "elements".
std::string struct_with_elements(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Float breaks out of the switch to the final return, which also catches any kind outside the
// enumerators.
Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::of_unsigned(u);
    case Kind::Signed: return Unexpected::of_signed(i);
    case Kind::Float: break;
  }
  return Unexpected::of_float(f);
}

// A kind outside the enumerators is described as null.
Unexpected Content::unexpected() const {
  switch (kind) {
    case Kind::Null: return Unexpected::null();
    case Kind::Bool: return Unexpected::of_bool(boolean);
    case Kind::Unsigned: return Unexpected::of_unsigned(u);
    case Kind::Signed: return Unexpected::of_signed(i);
    case Kind::Float: return Unexpected::of_float(f);
    case Kind::String: return Unexpected::of_str(string);
    case Kind::Seq: return Unexpected::seq();
    case Kind::Map: return Unexpected::map();
  }
  return Unexpected::null();
}

// Going through next_value makes the colon be consumed before the value is skipped. Calling
// skip_value on the reader directly would start at the colon.
Status MapAccess::skip_value() {
  return next_value([](Deserializer& d) { return d.skip_value(); });
}

}  // namespace tarnwick::json
