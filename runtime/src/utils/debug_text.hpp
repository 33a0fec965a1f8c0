// Debug texts: the one-line renderings that log events embed for records, enumerations and values.
//
// The forms are those of Rust's `{:?}`, which the log readers and the backend's log tooling expect:
// records as `Name { field: value, .. }`, one-value variants as `Name(value)`, optionals as `None` /
// `Some(value)`, lists as `[a, b]`, texts quoted and escaped, floats in their shortest form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::debug {

// A text in double quotes: `\"`, `\\`, `\n`, `\r`, `\t`, `\0`, and `\u{hex}` for every other character
// that is not printable or that extends a grapheme (a combining mark, say). Invalid UTF-8 bytes are
// shown as U+FFFD.
std::string str(std::string_view utf8);
// One character in single quotes: the same escapes, except that `\'` is escaped and `"` is not.
// A value that is no Unicode scalar value (a surrogate, above U+10FFFF) shows as `\u{hex}`.
std::string character(char32_t c);

// Shortest decimal form that reads back to the same value, always with a fraction part (2.0); exponent
// form at 1e16 and above or below 1e-4 (1e16, 1e-5); NaN, inf, -inf.
std::string f64(double v);
std::string f32(float v);

// The plain display form of a float, as error texts quote numbers: the same shortest digits, never
// in exponent form (1e20 as 100000000000000000000, 1e-7 as 0.0000001), whole values without a
// fraction (80), negative zero as -0; NaN, inf, -inf.
std::string f64_display(double v);
std::string f32_display(float v);

std::string boolean(bool b);  // true / false

// Whole seconds and nanoseconds as 300s, 1.5s, 250ms, 1.000001ms, 7ns: seconds when at least one
// second, else milliseconds, microseconds ("µs") or nanoseconds, with the exact remainder as fraction.
// Nanoseconds of a second or more carry into the seconds (saturating at the largest count).
std::string duration(std::uint64_t secs, std::uint32_t nanos);

// `Name { a: 1, b: 2 }`; a record without fields renders as its bare name.
class Struct {
 public:
  explicit Struct(std::string_view name);
  Struct& field(std::string_view name, std::string_view rendered);
  std::string finish() const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// `Name(a, b)`; with no members the bare name.
std::string tuple(std::string_view name, const std::vector<std::string>& rendered);
// `(a, b)`
std::string pair(std::string_view first, std::string_view second);
// `[a, b]`
std::string list(const std::vector<std::string>& rendered);
// `[a, b]` of `count` items, `render(i)` the i-th, built item by item while the whole stays within
// `max_bytes`; when the next item would not fit, the list ends with how many were left out:
// `[a, b, .. 3 more]`, or `[.. 5 more]` when not even the first fits.
std::string list_within(std::size_t count, const std::function<std::string(std::size_t)>& render,
                        std::size_t max_bytes);
// `{k: v, k2: v2}`
std::string map(const std::vector<std::pair<std::string, std::string>>& rendered);

// `None` or `Some(rendered)`.
std::string none();
std::string some(std::string_view rendered);
// `None` or `Some("text")`, the text quoted and escaped.
std::string optional_str(const std::optional<std::string>& value);
template <class T, class F>
std::string option(const std::optional<T>& value, F&& render) {
  return value ? some(render(*value)) : none();
}
template <class T, class F>
std::string list_of(const std::vector<T>& values, F&& render) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(render(v));
  return list(out);
}

}  // namespace tarnwick::debug
