/*
 * Builds compact JSON text in one growing string. Writer keeps a stack of flags, one per open
 * container, marking whether it has no element yet, plus a flag that key() sets. before_value()
 * reads both, so commas appear only between siblings and never between a key and its value.
 * Strings pass through append_quoted, which copies unescaped runs in bulk. Floats pass through
 * format_float, which picks positional or exponent form from the shortest digits.
 */
#include "runtime/src/utils/json_writer.hpp"

#include <cmath>

#include "runtime/src/utils/float_digits.hpp"

namespace tarnwick::json {

namespace {

void append_quoted(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const char* escape = nullptr;
    switch (b) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        // Every byte from 0x20 up, UTF-8 lead and continuation bytes included, stays in the
        // pending run and is copied later in one append.
        if (b >= 0x20) continue;
        break;
    }
    out.append(utf8, start, i - start);
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    start = i + 1;
  }
  out.append(utf8, start);
  out.push_back('"');
}

// Positional form while the point position (|v| = 0.<digits> x 10^point) lies in
// (min_point, max_point], exponent form beyond: 1e15 is 1000000000000000.0 but 1e16 is 1e16, 0.0001
// stays positional and 1e-7 does not. The limits are narrower for f32, which has fewer digits.
template <class T>
std::string format_float(T v, int max_point, int min_point) {
  if (!std::isfinite(v)) return "null";
  const auto d = tarnwick::detail::shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  // Zero is spelled 0.0 after any sign, bypassing both forms.
  if (d.digits == "0") return out + "0.0";
  // With the f64 limits, 1e-5 is 0.1 x 10^-4, whose point -4 is above -5, so it stays positional.
  // 1e-6 has point -5 and takes the exponent form.
  if (d.point > min_point && d.point <= max_point) {
    out += tarnwick::detail::positional_form(d, true);
  } else {
    out += tarnwick::detail::exponent_form(d);
  }
  return out;
}

}  // namespace

std::string quote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

std::string format_f64(double v) { return format_float(v, 16, -5); }
std::string format_f32(float v) { return format_float(v, 13, -6); }

// After a key, key() has already written any comma. Otherwise every value but the first in its
// container gets one. At top level the stack is empty, so nothing separates consecutive values.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

// Writes the separating comma here and sets after_key_, so the value that follows adds none.
Writer& Writer::key(std::string_view name) {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view utf8) {
  before_value();
  append_quoted(out_, utf8);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  out_ += format_f32(v);
  return *this;
}

// The text is not checked: it is only placed with the same comma handling as any other value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace tarnwick::json
