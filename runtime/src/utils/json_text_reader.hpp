// The reader of JSON text underneath the text deserializer: bytes, position and nesting budget,
// the syntax errors with their positions, and the lexing of whitespace, literals, strings, numbers
// and skipped values. Private to the JSON reader's sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_try.hpp"

namespace tarnwick::json::text {

enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view code_text(Code code);

// The state of one document being read: the bytes, the index of the next byte and the nesting
// budget. Every Deserializer over the text shares one TextReader.
class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : data_(reinterpret_cast<const unsigned char*>(text.data())), len_(text.size()) {}

  std::optional<unsigned char> peek() const {
    if (index_ < len_) return data_[index_];
    return std::nullopt;
  }
  unsigned char peek_or_null() const { return index_ < len_ ? data_[index_] : 0; }
  void eat() { ++index_; }
  std::optional<unsigned char> next() {
    if (index_ < len_) return data_[index_++];
    return std::nullopt;
  }
  unsigned char next_or_null() {
    auto c = next();
    return c ? *c : 0;
  }

  // Position after the consumed bytes.
  Error error(Code code) const { return positioned(std::string(code_text(code)), index_); }
  // Position including the byte that was looked at.
  Error peek_error(Code code) const { return positioned(std::string(code_text(code)), std::min(len_, index_ + 1)); }
  Error fix(Error e) const {
    if (e.positioned()) return e;
    Error p = positioned(std::move(e.message), index_);
    return p;
  }

  std::optional<unsigned char> parse_whitespace();
  Status parse_ident(std::string_view ident);

  // ---- numbers ----

  Result<Number> parse_integer(bool positive);
  static Number float_number(double f) {
    Number n;
    n.kind = Number::Kind::Float;
    n.f = f;
    return n;
  }
  Result<Number> parse_number(bool positive, std::uint64_t significand);
  Result<double> parse_decimal(bool positive, std::uint64_t significand, int exponent);
  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent);
  Result<double> parse_exponent(bool positive, std::uint64_t significand, int starting_exp);
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  Result<double> parse_long_integer(bool positive, std::uint64_t significand);
  Result<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  Status ignore_integer();
  Status ignore_decimal();
  Status ignore_exponent();

  // ---- strings ----

  Result<std::uint16_t> decode_hex_escape();
  Status parse_escape(std::string& out);

  static bool needs_attention(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

  // After the opening quote: reads up to and including the closing quote.
  Result<std::string> parse_str();
  Status ignore_escape();
  Status ignore_str();

  // Skips a value of any depth with an explicit stack of open brackets, so that hostile nesting
  // can neither exhaust the call stack nor count against the nesting budget.
  Status ignore_value();

  // ---- structure ----

  Status parse_object_colon() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
    if (*c != ':') return std::unexpected(peek_error(Code::ExpectedColon));
    eat();
    return {};
  }

  Status end_seq();
  Status end_map();

  // Consumes one level of the nesting budget before an array or object is entered.
  Status enter() {
    remaining_depth_ -= 1;
    if (remaining_depth_ == 0) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
    return {};
  }
  void leave() { remaining_depth_ += 1; }

  // The error for a value of the wrong kind, naming what stands there (read to its end).
  Error peek_invalid_type(std::string_view expected);

  // ---- cost of a tree built from the text ----

  // Bounds what a reader that builds a tree may hold at once to `limit` bytes. With a limit every
  // string read (a value or a member name) is charged its decoded bytes, judged by its length as
  // written before a byte of it is copied (what escapes decode to is never longer); the builder
  // charges its own nodes. Without one nothing is counted.
  void limit_cost(std::size_t limit) { cost_limit_ = limit; }
  // Adds `bytes` to the cost, or fails, positioned here, when the sum would pass the limit.
  Status charge(std::size_t bytes);
  void refund(std::size_t bytes) { cost_ -= std::min(cost_, bytes); }
  std::size_t cost_room() const { return cost_limit_ - cost_; }

 private:
  Error positioned(std::string message, std::size_t i) const;
  const unsigned char* data_;
  std::size_t len_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  std::size_t cost_limit_ = std::numeric_limits<std::size_t>::max();
  std::size_t cost_ = 0;
};

}  // namespace tarnwick::json::text
