// Compact JSON writer for what the agent sends: upload bodies, texts handed to procedure scripts,
// answers to the front end. Its output matches serde_json's compact writer byte for byte: no blanks,
// strings escaped only where JSON requires it (quote, backslash, control characters), non-ASCII kept
// as UTF-8, floats in their shortest round-trip form (1.0, 1e16, 1e-7), and non-finite floats as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);  // inside an object, before each value
  Writer& string(std::string_view utf8);
  Writer& boolean(bool b);
  Writer& null();
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& f32(float v);
  // An already written JSON value, inserted as it is.
  Writer& raw(std::string_view json);
  // Room for `size` bytes of output, made once: a text that carries a secret is written without
  // outgrowing its buffer.
  Writer& reserve(std::size_t size) {
    out_.reserve(size);
    return *this;
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// A JSON string literal, quotes included.
std::string quote(std::string_view utf8);
// A float as the writer writes it: the shortest round-trip digits, as "1.0", "0.001", "1e16",
// "1.5e-7" (decimal form while the decimal point lies within 16 digits left or 5 right of the first
// digit, exponent form otherwise: 1e15 is 1000000000000000.0, 1e16 is 1e16, 0.00001 stays decimal,
// 1e-6 does not). Non-finite values give "null".
std::string format_f64(double v);
// The same for f32 with the limits 13 left and 6 right: 1e12 is 1000000000000.0, 1e13 is 1e13.
std::string format_f32(float v);

}  // namespace tarnwick::json
