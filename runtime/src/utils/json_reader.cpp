/*
 * Reads JSON text for callers that pull values through the Deserializer interface. A TextReader
 * holds the cursor over the bytes and the nesting budget and does the lexing of literals, numbers
 * and strings and the bracket-matched skipping of values. The TextDeserializer, TextSeqAccess and
 * TextMapAccess objects all read through one shared reader, so the order in which the caller's
 * visitors ask for keys, values and elements is the order the text is consumed. read_content can
 * buffer any value into a Content tree, which ContentDeserializer replays through the same
 * interface without positions. The free error helpers build messages with no position, which
 * reader-side code attaches through fix.
 */
#include "runtime/src/utils/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick::json {

// ---- Errors ------------------------------------------------------------------------------------

std::string Error::to_string() const {
  if (!positioned()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Each factory sets the kind and only the field that describe reads for that kind.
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

// Builds the noun phrase used after "invalid type:" or "invalid value:", e.g. an Unsigned 7 gives
// "integer `7`" and a Seq just "sequence". Other returns its text unchanged, so the caller
// supplies the whole phrase.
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
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

// Built with line and column 0 and left for TextReader::fix, which places it at the reader's index
// when positioned() reports it unplaced.
Error custom(std::string message) { return Error{std::move(message), 0, 0}; }

Error invalid_type(const Unexpected& found, std::string_view expected) {
  return custom("invalid type: " + found.describe() + ", expected " + std::string(expected));
}

Error unit_variant_error() { return invalid_type(Unexpected::other("unit variant"), "newtype variant"); }

Error invalid_value(const Unexpected& found, std::string_view expected) {
  // Only the "invalid type" texts say "null"; elsewhere a null is the unit value.
  std::string what = found.kind == Unexpected::Kind::Null ? "unit value" : found.describe();
  return custom("invalid value: " + what + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// One name gives "`a`", two give "`a` or `b`", three or more give "one of `a`, `b`, `c`". An empty
// span would give the bare "one of ", which unknown_variant and unknown_field avoid by checking
// for empty first.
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

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return custom("unknown field `" + std::string(field) + "`, there are no fields");
  return custom("unknown field `" + std::string(field) + "`, expected " + one_of(expected));
}

Error missing_field(std::string_view field) { return custom("missing field `" + std::string(field) + "`"); }

Error duplicate_field(std::string_view field) { return custom("duplicate field `" + std::string(field) + "`"); }

// E.g. name "Point" with 2 fields gives "struct Point with 2 elements"; a count of 1 takes the
// singular.
std::string struct_with_elements(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

// Float falls out of the switch so every kind value, even one outside the enumerators, returns a
// result.
Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::of_unsigned(u);
    case Kind::Signed: return Unexpected::of_signed(i);
    case Kind::Float: break;
  }
  return Unexpected::of_float(f);
}

// Only strings carry their content into the description; containers are named without their
// elements.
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

// Consumes the value of the key just returned by next_key through the deserializer's own
// skip_value: on text that skips past the bracket-matched value, on buffered content it only takes
// the pending entry.
Status MapAccess::skip_value() {
  return next_value([](Deserializer& d) { return d.skip_value(); });
}

namespace {

// ---- Text reader -------------------------------------------------------------------------------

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

// Each code has one fixed message; TextReader::error and peek_error add the position.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "unknown error";
}

// Powers of ten used to assemble a float from its decimal parts. The backend's own reader does the
// same, so a value and its rendering in an error text agree with what the backend saw.
const std::array<double, 309>& pow10_table() {
  // Filled on the first call only, with the double strtod returns for "1e" followed by i at index
  // i, covering 1e0 to 1e308.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) t[static_cast<std::size_t>(i)] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

// Accepts only well-formed UTF-8: the lead byte fixes the length, each following byte must be a
// 10xxxxxx continuation, and the decoded value must be in shortest form, not a surrogate and at
// most 0x10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 are left out because any value they could encode fits in one byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here before any continuation byte is read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Three-byte values below 0x800 and four-byte values below 0x10000 are overlong; ED A0 80
    // decodes to 0xD800, a surrogate, and is rejected as well.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// Appends cp in one to four bytes; the callers pass values no greater than 0x10FFFF. For example
// 0xE9 takes the two-byte branch: 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for a byte that is not a hex digit, which decode_hex_escape reports as an invalid
// escape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Evaluates expr once and returns its error from the enclosing function rewrapped as
// std::unexpected, so it works in functions returning Status or any Result.
#define TRY(expr)                                                 \
  do {                                                            \
    auto _st = (expr);                                            \
    if (!_st) return std::unexpected(std::move(_st.error()));     \
  } while (0)

// The state of one document being read: the bytes, the index of the next byte and the nesting
// budget. Every Deserializer over the text shares one TextReader.
class TextReader {
 public:
  // Keeps a pointer into text without copying the bytes, so the text must stay alive while the
  // reader is used.
  explicit TextReader(std::string_view text)
      : data_(reinterpret_cast<const unsigned char*>(text.data())), len_(text.size()) {}

  std::optional<unsigned char> peek() const {
    if (index_ < len_) return data_[index_];
    return std::nullopt;
  }
  // Yields 0 at the end, which no digit, sign or letter test accepts, so scanning loops stop
  // there; a NUL byte inside the text reads the same way.
  unsigned char peek_or_null() const { return index_ < len_ ? data_[index_] : 0; }
  void eat() { ++index_; }
  // Advances past the returned byte; at the end it returns nothing and leaves the index unchanged.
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
  // Gives an unplaced error the current index; an error that already has a position keeps it, so
  // the earliest placement wins.
  Error fix(Error e) const {
    if (e.positioned()) return e;
    Error p = positioned(std::move(e.message), index_);
    return p;
  }

  // Skips only space, LF, TAB and CR and returns the next byte without consuming it, or nothing at
  // the end of the text.
  std::optional<unsigned char> parse_whitespace() {
    for (;;) {
      auto c = peek();
      if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
        eat();
        continue;
      }
      return c;
    }
  }

  // The caller has already consumed the first letter. Each byte is consumed before it is compared,
  // so "nul" at the end fails as EOF and "nulx" as ExpectedSomeIdent, positioned after the byte.
  Status parse_ident(std::string_view ident) {
    for (char expected : ident) {
      auto c = next();
      if (!c) return std::unexpected(error(Code::EofWhileParsingValue));
      if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(Code::ExpectedSomeIdent));
    }
    return {};
  }

  // ---- numbers ----

  Result<Number> parse_integer(bool positive) {
    // The sign, if any, has been consumed by the caller and positive records it. The digits become
    // an integer Number when they fit 64 bits and no fraction or exponent follows, otherwise a
    // Float.
    auto next_c = next();
    if (!next_c) return std::unexpected(error(Code::EofWhileParsingValue));
    unsigned char c = *next_c;
    if (c == '0') {
      unsigned char p = peek_or_null();
      // "01" or "-00" is invalid; the error is placed on the second digit.
      if (p >= '0' && p <= '9') return std::unexpected(peek_error(Code::InvalidNumber));
      return parse_number(positive, 0);
    }
    if (c >= '1' && c <= '9') {
      std::uint64_t significand = c - '0';
      for (;;) {
        unsigned char p = peek_or_null();
        if (p >= '0' && p <= '9') {
          std::uint64_t digit = p - '0';
          // Tested before multiplying: with 1844674407370955161 accumulated, digit 5 still fits
          // and digit 6 does not, because (UINT64_MAX - 6) / 10 is 1844674407370955160.
          if (significand > (UINT64_MAX - digit) / 10) {
            auto f = parse_long_integer(positive, significand);
            if (!f) return std::unexpected(std::move(f.error()));
            return float_number(*f);
          }
          eat();
          significand = significand * 10 + digit;
        } else {
          return parse_number(positive, significand);
        }
      }
    }
    // Also reached for "-" followed by a non-digit; the byte was consumed, so the position is
    // after it.
    return std::unexpected(error(Code::InvalidNumber));
  }

  static Number float_number(double f) {
    Number n;
    n.kind = Number::Kind::Float;
    n.f = f;
    return n;
  }

  // A '.' or 'e'/'E' after the integer digits sends the value down the float path with exponent 0;
  // otherwise it stays integral.
  Result<Number> parse_number(bool positive, std::uint64_t significand) {
    unsigned char p = peek_or_null();
    if (p == '.') {
      auto f = parse_decimal(positive, significand, 0);
      if (!f) return std::unexpected(std::move(f.error()));
      return float_number(*f);
    }
    if (p == 'e' || p == 'E') {
      auto f = parse_exponent(positive, significand, 0);
      if (!f) return std::unexpected(std::move(f.error()));
      return float_number(*f);
    }
    Number n;
    if (positive) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // Wrapping negation: "-0" and magnitudes beyond the signed range become floats.
    auto neg = static_cast<std::int64_t>(0 - significand);
    // The negation wraps for zero and for magnitudes above 2^63; exactly 2^63 yields INT64_MIN,
    // which is negative and stays Signed.
    if (neg >= 0) return float_number(-static_cast<double>(significand));
    n.kind = Number::Kind::Signed;
    n.i = neg;
    return n;
  }

  // The '.' is unread on entry and consumed first. Each fraction digit joins the significand and
  // lowers the exponent, so "3.14" reaches f64_from_parts as 314 with exponent -2.
  Result<double> parse_decimal(bool positive, std::uint64_t significand, int exponent) {
    eat();
    // At least one digit must follow the decimal point. Counting the digits (rather than testing
    // the exponent for zero) keeps integers of more than twenty digits with a fraction correct.
    bool at_least_one_digit = false;
    for (;;) {
      unsigned char c = peek_or_null();
      if (!(c >= '0' && c <= '9')) break;
      at_least_one_digit = true;
      std::uint64_t digit = c - '0';
      // Fraction digits that no longer fit are dropped, truncating the value instead of rounding
      // it.
      if (significand > (UINT64_MAX - digit) / 10) return parse_decimal_overflow(positive, significand, exponent);
      eat();
      significand = significand * 10 + digit;
      exponent -= 1;
    }
    if (!at_least_one_digit) {
      // "2." at the end of the text reports EOF, "2.x" an invalid number.
      if (peek()) return std::unexpected(peek_error(Code::InvalidNumber));
      return std::unexpected(peek_error(Code::EofWhileParsingValue));
    }
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }

  // Consumes the leftover fraction digits without touching significand or exponent, then passes
  // any exponent part on.
  Result<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
    for (;;) {
      unsigned char c = peek_or_null();
      if (!(c >= '0' && c <= '9')) break;
      eat();
    }
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }

  // The 'e' or 'E' is unread on entry. The written exponent is read into an int32 and added to the
  // one built from the digits, e.g. "12.5e3" arrives as 125 with -1 and leaves with 2.
  Result<double> parse_exponent(bool positive, std::uint64_t significand, int starting_exp) {
    eat();
    bool positive_exp = true;
    unsigned char p = peek_or_null();
    if (p == '+') {
      eat();
    } else if (p == '-') {
      eat();
      positive_exp = false;
    }
    auto next_c = next();
    if (!next_c) return std::unexpected(error(Code::EofWhileParsingValue));
    // A sign with no digit, as in "1e+x", fails here with the position after the consumed byte.
    if (!(*next_c >= '0' && *next_c <= '9')) return std::unexpected(error(Code::InvalidNumber));
    std::int32_t exp = *next_c - '0';
    for (;;) {
      unsigned char c = peek_or_null();
      if (!(c >= '0' && c <= '9')) break;
      eat();
      std::int32_t digit = c - '0';
      // An exponent past the int32 range makes any nonzero value overflow or underflow, so its
      // exact figure is not needed.
      if (exp > (INT32_MAX - digit) / 10) return parse_exponent_overflow(positive, significand == 0, positive_exp);
      exp = exp * 10 + digit;
    }
    std::int64_t final_exp = positive_exp ? static_cast<std::int64_t>(starting_exp) + exp
                                          : static_cast<std::int64_t>(starting_exp) - exp;
    // The sum is formed in 64 bits so it cannot overflow, then clamped into int range;
    // f64_from_parts turns such extremes into an error or zero.
    final_exp = std::clamp<std::int64_t>(final_exp, INT32_MIN, INT32_MAX);
    return f64_from_parts(positive, significand, static_cast<int>(final_exp));
  }

  // Zero stays zero under any exponent and a huge negative exponent underflows, so both give a
  // signed zero after the rest of the digits are consumed; only a nonzero value with a huge
  // positive exponent is out of range.
  Result<double> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
    if (!zero_significand && positive_exp) return std::unexpected(error(Code::NumberOutOfRange));
    for (;;) {
      unsigned char c = peek_or_null();
      if (!(c >= '0' && c <= '9')) break;
      eat();
    }
    return positive ? 0.0 : -0.0;
  }

  // Reached once the integer part no longer fits. The kept digits stay as significand and every
  // further integer digit raises the exponent by one, so "18446744073709551616" becomes
  // 1844674407370955161 with exponent 1.
  Result<double> parse_long_integer(bool positive, std::uint64_t significand) {
    int exponent = 0;
    for (;;) {
      unsigned char c = peek_or_null();
      if (c >= '0' && c <= '9') {
        eat();
        exponent += 1;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return f64_from_parts(positive, significand, exponent);
      }
    }
  }

  // Multiplies or divides by one table power when the exponent's magnitude is at most 308. Beyond
  // that a negative exponent is reduced in steps of 308, so -400 divides by 1e308 and then by
  // 1e92, while a positive one is out of range unless the value is zero. Underflow to zero is
  // accepted.
  Result<double> f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
    double f = static_cast<double>(significand);
    const auto& pow10 = pow10_table();
    for (;;) {
      // Negated in unsigned arithmetic, so INT_MIN yields 2^31 without signed overflow.
      std::uint32_t magnitude = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
      if (magnitude < pow10.size()) {
        double pow = pow10[magnitude];
        if (exponent >= 0) {
          f *= pow;
          // A value such as 2e308 uses a table power but exceeds the largest double and becomes
          // infinite.
          if (std::isinf(f)) return std::unexpected(error(Code::NumberOutOfRange));
        } else {
          f /= pow;
        }
        break;
      }
      if (f == 0.0) break;
      if (exponent >= 0) return std::unexpected(error(Code::NumberOutOfRange));
      f /= 1e308;
      exponent += 308;
    }
    return positive ? f : -f;
  }

  // Checks number syntax without building a value, so skipped numbers have no range limit and
  // "1e99999999999" passes. Any minus sign has been consumed.
  Status ignore_integer() {
    unsigned char c = next_or_null();
    if (c == '0') {
      unsigned char p = peek_or_null();
      if (p >= '0' && p <= '9') return std::unexpected(peek_error(Code::InvalidNumber));
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      // At the end of the text next_or_null yields 0, which also lands here.
      return std::unexpected(error(Code::InvalidNumber));
    }
    unsigned char p = peek_or_null();
    if (p == '.') return ignore_decimal();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return {};
  }

  Status ignore_decimal() {
    eat();
    bool at_least_one_digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
      at_least_one_digit = true;
    }
    // Unlike parse_decimal, a missing fraction digit is an invalid number even at the end of the
    // text.
    if (!at_least_one_digit) return std::unexpected(peek_error(Code::InvalidNumber));
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return {};
  }

  // The optional sign must be followed by at least one digit; the digits are consumed without
  // being accumulated.
  Status ignore_exponent() {
    eat();
    unsigned char p = peek_or_null();
    if (p == '+' || p == '-') eat();
    unsigned char c = next_or_null();
    if (!(c >= '0' && c <= '9')) return std::unexpected(error(Code::InvalidNumber));
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    return {};
  }

  // ---- strings ----

  Result<std::uint16_t> decode_hex_escape() {
    // With fewer than four bytes left the index jumps to the end, so the EOF error is positioned
    // at the end of the text.
    if (index_ + 4 > len_) {
      index_ = len_;
      return std::unexpected(error(Code::EofWhileParsingString));
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      // Each byte is consumed before its check, so an invalid escape is positioned just after the
      // bad digit. The four digits build a 16-bit value, e.g. "00e9" gives 0xE9.
      int v = hex_value(data_[index_]);
      ++index_;
      if (v < 0) return std::unexpected(error(Code::InvalidEscape));
      n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
  }

  Status parse_escape(std::string& out) {
    auto ch = next();
    if (!ch) return std::unexpected(error(Code::EofWhileParsingString));
    switch (*ch) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return std::unexpected(error(Code::InvalidEscape));
    }
    auto n = decode_hex_escape();
    if (!n) return std::unexpected(std::move(n.error()));
    // A trailing surrogate with no leading one before it is rejected.
    if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
    if (*n >= 0xD800 && *n <= 0xDBFF) {
      std::uint16_t n1 = *n;
      auto p = peek();
      if (!p) return std::unexpected(error(Code::EofWhileParsingString));
      eat();
      if (*p != '\\') return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
      p = peek();
      if (!p) return std::unexpected(error(Code::EofWhileParsingString));
      eat();
      if (*p != 'u') return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
      auto n2 = decode_hex_escape();
      if (!n2) return std::unexpected(std::move(n2.error()));
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
      // E.g. D83D and DE00: 0x3D shifted by 10 gives 0xF400, OR 0x200 gives 0xF600, plus 0x10000
      // gives 0x1F600.
      std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u;
      push_utf8(out, cp);
      return {};
    }
    push_utf8(out, *n);
    return {};
  }

  // All other bytes, including every byte of 0x80 and above, are copied in runs and checked as
  // UTF-8 only once the whole string is built.
  static bool needs_attention(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

  // After the opening quote: reads up to and including the closing quote.
  Result<std::string> parse_str() {
    // start marks the beginning of the current run of plain bytes; a run is appended when a quote
    // or backslash ends it, and start moves past each escape.
    std::string out;
    std::size_t start = index_;
    for (;;) {
      while (index_ < len_ && !needs_attention(data_[index_])) ++index_;
      if (index_ == len_) return std::unexpected(error(Code::EofWhileParsingString));
      unsigned char c = data_[index_];
      if (c == '"') {
        out.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
        ++index_;
        // The check covers the whole result after the closing quote, so a failure is positioned
        // after that quote.
        if (!valid_utf8(out)) return std::unexpected(error(Code::InvalidUnicodeCodePoint));
        return out;
      }
      if (c == '\\') {
        out.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
        ++index_;
        TRY(parse_escape(out));
        start = index_;
      } else {
        // The index moves past the control byte first, so the error position includes it.
        ++index_;
        return std::unexpected(error(Code::ControlCharacterWhileParsingString));
      }
    }
  }

  Status ignore_escape() {
    auto ch = next();
    if (!ch) return std::unexpected(error(Code::EofWhileParsingString));
    switch (*ch) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
      case 'u': {
        auto n = decode_hex_escape();
        if (!n) return std::unexpected(std::move(n.error()));
        return {};
      }
      default: return std::unexpected(error(Code::InvalidEscape));
    }
  }

  // Consumes a string after its opening quote without copying it and without a UTF-8 check.
  Status ignore_str() {
    for (;;) {
      while (index_ < len_ && !needs_attention(data_[index_])) ++index_;
      if (index_ == len_) return std::unexpected(error(Code::EofWhileParsingString));
      unsigned char c = data_[index_];
      if (c == '"') {
        ++index_;
        return {};
      }
      if (c == '\\') {
        ++index_;
        TRY(ignore_escape());
      } else {
        // The index stays on the control byte here, so the position is before it, unlike in
        // parse_str.
        return std::unexpected(error(Code::ControlCharacterWhileParsingString));
      }
    }
  }

  // Skips a value of any depth with an explicit stack of open brackets, so that hostile nesting
  // can neither exhaust the call stack nor count against the nesting budget.
  Status ignore_value() {
    // stack holds the brackets of the unclosed containers outside the current one; enclosing holds
    // the container the value read on this pass belongs to.
    std::vector<unsigned char> stack;
    std::optional<unsigned char> enclosing;
    for (;;) {
      auto peek_c = parse_whitespace();
      if (!peek_c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
      std::optional<unsigned char> frame;
      switch (*peek_c) {
        case 'n': eat(); TRY(parse_ident("ull")); break;
        case 't': eat(); TRY(parse_ident("rue")); break;
        case 'f': eat(); TRY(parse_ident("alse")); break;
        case '-': eat(); TRY(ignore_integer()); break;
        case '"': eat(); TRY(ignore_str()); break;
        case '[':
        case '{':
          // Opening a container pushes the one it sits in, so the stack lists every unclosed outer
          // bracket.
          if (enclosing) stack.push_back(*enclosing);
          enclosing.reset();
          eat();
          frame = *peek_c;
          break;
        default:
          if (*peek_c >= '0' && *peek_c <= '9') {
            TRY(ignore_integer());
            break;
          }
          return std::unexpected(peek_error(Code::ExpectedSomeValue));
      }

      // Picks the container whose separator comes next: a just-opened one may close at once or
      // start its first element, while after a finished value only ',' or the closing bracket may
      // follow. A scalar with no container around it is the whole value.
      bool accept_comma;
      unsigned char current;
      if (frame) {
        accept_comma = false;
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        accept_comma = true;
        current = stack.back();
        stack.pop_back();
      } else {
        return {};
      }

      // E.g. in "[1,[2]]", after 2 the first ']' closes the inner list, the outer '[' is popped,
      // and the second ']' empties the stack and ends the skip.
      for (;;) {
        auto c = parse_whitespace();
        if (!c) {
          return std::unexpected(
              peek_error(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
        }
        // A comma is taken only after a finished value, so "[,1]" fails as a missing value, and
        // "[1,]" fails when ']' is read as the next value.
        if (*c == ',' && accept_comma) {
          eat();
          break;
        }
        if ((*c == ']' && current == '[') || (*c == '}' && current == '{')) {
          eat();
          if (stack.empty()) return {};
          current = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) {
          return std::unexpected(
              peek_error(current == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
        }
        // Just after an opening bracket anything but its matching close starts the first element.
        break;
      }

      // Inside an object each element starts with a string key and a colon, read here before the
      // value on the next pass.
      if (current == '{') {
        auto c = parse_whitespace();
        if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
        if (*c != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
        eat();
        TRY(ignore_str());
        c = parse_whitespace();
        if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
        if (*c != ':') return std::unexpected(peek_error(Code::ExpectedColon));
        eat();
      }
      // Tells the next pass which container the coming value belongs to.
      enclosing = current;
    }
  }

  // ---- structure ----

  Status parse_object_colon() {
    // Whitespace may precede the colon; the end of the text inside an object reports
    // EofWhileParsingObject.
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
    if (*c != ':') return std::unexpected(peek_error(Code::ExpectedColon));
    eat();
    return {};
  }

  // Runs after a sequence visitor returns. If the visitor stopped early, a comma comes next:
  // directly before ']' it is a trailing comma, otherwise a trailing character, e.g. "[1,2]" read
  // for one element fails at the 2.
  Status end_seq() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(Code::EofWhileParsingList));
    if (*c == ']') {
      eat();
      return {};
    }
    if (*c == ',') {
      eat();
      auto d = parse_whitespace();
      if (d && *d == ']') return std::unexpected(peek_error(Code::TrailingComma));
      return std::unexpected(peek_error(Code::TrailingCharacters));
    }
    return std::unexpected(peek_error(Code::TrailingCharacters));
  }

  Status end_map() {
    auto c = parse_whitespace();
    if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
    if (*c == '}') {
      eat();
      return {};
    }
    // In an object any comma left unread is a trailing comma, whatever follows it.
    if (*c == ',') return std::unexpected(peek_error(Code::TrailingComma));
    return std::unexpected(peek_error(Code::TrailingCharacters));
  }

  // Consumes one level of the nesting budget before an array or object is entered.
  Status enter() {
    // The budget starts at 128 and fails on reaching 0, so 127 nested containers are accepted and
    // the 128th is refused; callers consume the bracket only after this succeeds.
    remaining_depth_ -= 1;
    if (remaining_depth_ == 0) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
    return {};
  }
  // Each successful enter needs one matching leave when its container is done.
  void leave() { remaining_depth_ += 1; }

  // The error for a value of the wrong kind, naming what stands there (read to its end).
  Error peek_invalid_type(std::string_view expected) {
    Error err;
    // Scalars are consumed so that fix places the error after them, while '[' and '{' stay unread.
    // A syntax error inside the scalar is returned instead of the type error, e.g. "nul" at the
    // end gives the EOF error.
    switch (peek_or_null()) {
      case 'n':
        eat();
        if (auto st = parse_ident("ull"); !st) return st.error();
        err = invalid_type(Unexpected::null(), expected);
        break;
      case 't':
        eat();
        if (auto st = parse_ident("rue"); !st) return st.error();
        err = invalid_type(Unexpected::of_bool(true), expected);
        break;
      case 'f':
        eat();
        if (auto st = parse_ident("alse"); !st) return st.error();
        err = invalid_type(Unexpected::of_bool(false), expected);
        break;
      case '-': {
        eat();
        auto n = parse_integer(false);
        if (!n) return n.error();
        // A negative number is named by its parsed kind, so "-5" gives "integer `-5`" and "-1.5" a
        // floating point.
        err = invalid_type(n->unexpected(), expected);
        break;
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return s.error();
        err = invalid_type(Unexpected::of_str(*s), expected);
        break;
      }
      case '[': err = invalid_type(Unexpected::seq(), expected); break;
      case '{': err = invalid_type(Unexpected::map(), expected); break;
      default: {
        unsigned char c = peek_or_null();
        if (c >= '0' && c <= '9') {
          auto n = parse_integer(true);
          if (!n) return n.error();
          err = invalid_type(n->unexpected(), expected);
          break;
        }
        // Any other byte cannot start a value at all.
        return peek_error(Code::ExpectedSomeValue);
      }
    }
    return fix(std::move(err));
  }

 private:
  Error positioned(std::string message, std::size_t i) const {
    std::size_t line = 1, column = 0;
    for (std::size_t k = 0; k < i; ++k) {
      if (data_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return Error{std::move(message), line, column};
  }

  const unsigned char* data_;
  std::size_t len_;
  // The next unread byte; every reader object sharing this TextReader advances it.
  std::size_t index_ = 0;
  // Lowered by enter and restored by leave.
  int remaining_depth_ = 128;
};

class TextDeserializer;

// Hands out one element per call over the shared reader; first_ records whether a comma must
// precede the next element.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextReader& r) : r_(r) {}
  Result<bool> next_element(ValueFn read) override;

 private:
  TextReader& r_;
  bool first_ = true;
};

// Reads object keys and, through next_value, their values over the shared reader; after each key
// the caller must read or skip its value, since the next next_key expects the reader past that
// value.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextReader& r) : r_(r) {}
  Result<std::optional<std::string>> next_key() override {
    auto c = r_.parse_whitespace();
    // A '}' ends the object unread; end_map consumes it.
    if (c && *c == '}') return std::optional<std::string>{};
    // A comma is taken only between entries; before the first one it falls through and fails as a
    // non-string key.
    if (c && *c == ',' && !first_) {
      r_.eat();
      c = r_.parse_whitespace();
    } else if (c) {
      if (first_) {
        first_ = false;
      } else {
        return std::unexpected(r_.peek_error(Code::ExpectedObjectCommaOrEnd));
      }
    } else {
      return std::unexpected(r_.peek_error(Code::EofWhileParsingObject));
    }
    // Reached when the text ends right after a comma.
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
      r_.eat();
      auto s = r_.parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return std::optional<std::string>{std::move(*s)};
    }
    // After a comma, a '}' means the comma trailed.
    if (*c == '}') return std::unexpected(r_.peek_error(Code::TrailingComma));
    return std::unexpected(r_.peek_error(Code::KeyMustBeAString));
  }
  Status next_value(ValueFn read) override;

 private:
  TextReader& r_;
  bool first_ = true;
};

// Runs a visitor inside a container and then closes the container, as the reference reader does:
// the container is closed even when the visitor failed, which moves the position that an
// unpositioned visitor error receives past the closing bracket.
template <class Visit, class End>
Status enter_container(TextReader& r, Visit&& visit, End&& end) {
  // The bracket is consumed only after the budget check. leave runs before end, so the depth is
  // restored even when closing fails, and the visitor's error takes precedence over a closing
  // error.
  TRY(r.enter());
  r.eat();
  Status ret = visit();
  r.leave();
  Status closed = end();
  if (!ret) return ret;
  if (!closed) return closed;
  return {};
}

// Reads one value at the reader's position per call; nested values each get their own instance
// over the same reader.
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(TextReader& r) : r_(r) {}

  // Only the literals true and false are accepted; any other value yields an invalid-type error
  // naming what stands there.
  Result<bool> read_bool() override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == 't') {
      r_.eat();
      TRY(r_.parse_ident("rue"));
      return true;
    }
    if (*c == 'f') {
      r_.eat();
      TRY(r_.parse_ident("alse"));
      return false;
    }
    return std::unexpected(r_.peek_invalid_type("a boolean"));
  }

  Result<std::string> read_string(std::string_view expecting) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
      r_.eat();
      return r_.parse_str();
    }
    return std::unexpected(r_.peek_invalid_type(expecting));
  }

  // The minus is consumed here and parse_integer then requires a digit, so "-x" fails as an
  // invalid number rather than as a type error.
  Result<Number> read_number(std::string_view expecting) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '-') {
      r_.eat();
      return r_.parse_integer(false);
    }
    if (*c >= '0' && *c <= '9') return r_.parse_integer(true);
    return std::unexpected(r_.peek_invalid_type(expecting));
  }

  // On anything but 'n', including the end of the text, nothing is consumed and false is returned,
  // leaving any error to the read that follows; "nul" fails inside parse_ident.
  Result<bool> read_null_for_option() override {
    auto c = r_.parse_whitespace();
    if (c && *c == 'n') {
      r_.eat();
      TRY(r_.parse_ident("ull"));
      return true;
    }
    return false;
  }

  // An array is accepted only when forms allows it, an object always. An unplaced visitor error
  // gets the reader's index, which after enter_container lies past the container when closing
  // succeeded.
  Status read_struct(std::string_view expecting, Forms forms, FunctionRef<Status(MapAccess&)> visit_map,
                     FunctionRef<Status(SeqAccess&)> visit_seq) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    Status value;
    if (*c == '[' && forms == Forms::ObjectOrArray) {
      value = enter_container(
          r_, [&] { TextSeqAccess seq(r_); return visit_seq(seq); }, [&] { return r_.end_seq(); });
    } else if (*c == '{') {
      value = enter_container(
          r_, [&] { TextMapAccess map(r_); return visit_map(map); }, [&] { return r_.end_map(); });
    } else {
      return std::unexpected(r_.peek_invalid_type(expecting));
    }
    if (!value) return std::unexpected(r_.fix(std::move(value.error())));
    return {};
  }

  Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c != '[') return std::unexpected(r_.peek_invalid_type(expecting));
    Status value = enter_container(
        r_, [&] { TextSeqAccess seq(r_); return visit(seq); }, [&] { return r_.end_seq(); });
    if (!value) return std::unexpected(r_.fix(std::move(value.error())));
    return {};
  }

  Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c != '{') return std::unexpected(r_.peek_invalid_type(expecting));
    Status value = enter_container(
        r_, [&] { TextMapAccess map(r_); return visit(map); }, [&] { return r_.end_map(); });
    if (!value) return std::unexpected(r_.fix(std::move(value.error())));
    return {};
  }

  // Accepts a bare name string or an object with one key whose value is null, e.g. {"Red": null}.
  // Anything else, such as a number, fails as ExpectedSomeValue rather than as a type error.
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> variants) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') return read_variant(variants);
    if (*c != '{') return std::unexpected(r_.peek_error(Code::ExpectedSomeValue));
    TRY(r_.enter());
    r_.eat();
    auto variant = read_variant(variants);
    if (!variant) return variant;
    TRY(r_.parse_object_colon());
    TRY(read_unit());
    r_.leave();
    auto close = r_.parse_whitespace();
    // These use error rather than peek_error, so the position stays before the offending byte; a
    // second key after the value fails as ExpectedSomeValue.
    if (!close) return std::unexpected(r_.error(Code::EofWhileParsingObject));
    if (*close != '}') return std::unexpected(r_.error(Code::ExpectedSomeValue));
    r_.eat();
    return variant;
  }

  // A bare string selects a variant without payload and visit receives nullptr. An object selects
  // by its key, and visit must read exactly one value through the payload deserializer before the
  // closing brace is checked.
  Status read_tagged_enum(std::span<const std::string_view> variants, std::string_view expecting,
                          FunctionRef<Status(std::size_t, Deserializer*)> visit) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
      auto variant = read_variant(variants, expecting);
      if (!variant) return std::unexpected(std::move(variant.error()));
      return visit(*variant, nullptr);
    }
    if (*c != '{') return std::unexpected(r_.peek_error(Code::ExpectedSomeValue));
    TRY(r_.enter());
    r_.eat();
    auto variant = read_variant(variants, expecting);
    if (!variant) return std::unexpected(std::move(variant.error()));
    TRY(r_.parse_object_colon());
    TextDeserializer payload(r_);
    TRY(visit(*variant, &payload));
    r_.leave();
    auto close = r_.parse_whitespace();
    if (!close) return std::unexpected(r_.error(Code::EofWhileParsingObject));
    if (*close != '}') return std::unexpected(r_.error(Code::ExpectedSomeValue));
    r_.eat();
    return {};
  }

  // Buffers one complete value, recursing through fresh TextDeserializers for nested elements; the
  // nesting budget bounds that recursion.
  Result<Content> read_content() override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    Content out;
    switch (*c) {
      case 'n':
        r_.eat();
        TRY(r_.parse_ident("ull"));
        return out;
      case 't':
      case 'f':
        r_.eat();
        // c still holds the peeked byte after eat, so it picks both the rest of the literal and
        // the boolean.
        TRY(r_.parse_ident(*c == 't' ? "rue" : "alse"));
        out.kind = Content::Kind::Bool;
        out.boolean = *c == 't';
        return out;
      case '"': {
        r_.eat();
        auto s = r_.parse_str();
        if (!s) return std::unexpected(std::move(s.error()));
        out.kind = Content::Kind::String;
        out.string = std::move(*s);
        return out;
      }
      case '[': {
        out.kind = Content::Kind::Seq;
        Status st = enter_container(
            r_,
            [&]() -> Status {
              TextSeqAccess seq(r_);
              for (;;) {
                auto more = seq.next_element([&](Deserializer& d) -> Status {
                  auto v = d.read_content();
                  if (!v) return std::unexpected(std::move(v.error()));
                  out.seq.push_back(std::move(*v));
                  return {};
                });
                if (!more) return std::unexpected(std::move(more.error()));
                // next_element returns false at ']' without consuming it; end_seq takes it.
                if (!*more) return {};
              }
            },
            [&] { return r_.end_seq(); });
        if (!st) return std::unexpected(r_.fix(std::move(st.error())));
        return out;
      }
      case '{': {
        out.kind = Content::Kind::Map;
        Status st = enter_container(
            r_,
            [&]() -> Status {
              TextMapAccess map(r_);
              for (;;) {
                auto key = map.next_key();
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return {};
                Content k;
                k.kind = Content::Kind::String;
                k.string = std::move(**key);
                TRY(map.next_value([&](Deserializer& d) -> Status {
                  auto v = d.read_content();
                  if (!v) return std::unexpected(std::move(v.error()));
                  // Entries are appended in text order and repeated keys are all kept.
                  out.map.emplace_back(std::move(k), std::move(*v));
                  return {};
                }));
              }
            },
            [&] { return r_.end_map(); });
        if (!st) return std::unexpected(r_.fix(std::move(st.error())));
        return out;
      }
      default:
        break;
    }
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
      // The minus is consumed before parse_integer, which expects a digit next.
      bool positive = *c != '-';
      if (!positive) r_.eat();
      auto n = r_.parse_integer(positive);
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->kind) {
        case Number::Kind::Unsigned: out.kind = Content::Kind::Unsigned; out.u = n->u; break;
        case Number::Kind::Signed: out.kind = Content::Kind::Signed; out.i = n->i; break;
        case Number::Kind::Float: out.kind = Content::Kind::Float; out.f = n->f; break;
      }
      return out;
    }
    return std::unexpected(r_.peek_error(Code::ExpectedSomeValue));
  }

  Status skip_value() override { return r_.ignore_value(); }

  // Places an error at the reader's current index unless it already has a position.
  Error fix_position(Error e) const override { return r_.fix(std::move(e)); }

 private:
  // A variant name read as an identifier: a string that must name one of the variants.
  Result<std::size_t> read_variant(std::span<const std::string_view> variants,
                                   std::string_view expecting = "variant identifier") {
    // The first variant equal to the name wins; an unknown name is placed after its closing quote
    // and the message lists every variant.
    auto name = read_string(expecting);
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == *name) return i;
    return std::unexpected(r_.fix(unknown_variant(*name, variants)));
  }

  // Only null stands for the unit value.
  Status read_unit() {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == 'n') {
      r_.eat();
      return r_.parse_ident("ull");
    }
    return std::unexpected(r_.peek_invalid_type("unit"));
  }

  TextReader& r_;
};

// A ']' ends the sequence unread, a comma is required between elements but not before the first,
// and a ']' right after a comma is a trailing comma.
Result<bool> TextSeqAccess::next_element(ValueFn read) {
  auto c = r_.parse_whitespace();
  if (c && *c == ']') return false;
  if (c && *c == ',' && !first_) {
    r_.eat();
    c = r_.parse_whitespace();
  } else if (c) {
    if (first_) {
      first_ = false;
    } else {
      return std::unexpected(r_.peek_error(Code::ExpectedListCommaOrEnd));
    }
  } else {
    return std::unexpected(r_.peek_error(Code::EofWhileParsingList));
  }
  if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
  if (*c == ']') return std::unexpected(r_.peek_error(Code::TrailingComma));
  TextDeserializer d(r_);
  // read must consume exactly one value, or the next call finds it where a comma or ']' is
  // expected.
  TRY(read(d));
  return true;
}

// The colon is checked here, so it is read only when the caller asks for the value.
Status TextMapAccess::next_value(ValueFn read) {
  TRY(r_.parse_object_colon());
  TextDeserializer d(r_);
  return read(d);
}

// ---- Buffered values ---------------------------------------------------------------------------

std::string in_sequence(std::size_t n) {
  // E.g. 2 gives "2 elements in sequence", 1 the singular.
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}
std::string in_map(std::size_t n) { return n == 1 ? "1 element in map" : std::to_string(n) + " elements in map"; }

// Replays a buffered Content through the same interface. Nothing is consumed, errors carry no
// position, and c_ is a reference, so the Content must outlive the deserializer.
class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(const Content& c) : c_(c) {}

  Result<bool> read_bool() override {
    if (c_.kind == Content::Kind::Bool) return c_.boolean;
    return std::unexpected(invalid_type(c_.unexpected(), "a boolean"));
  }
  Result<std::string> read_string(std::string_view expecting) override {
    if (c_.kind == Content::Kind::String) return c_.string;
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }
  Result<Number> read_number(std::string_view expecting) override {
    Number n;
    switch (c_.kind) {
      case Content::Kind::Unsigned: n.kind = Number::Kind::Unsigned; n.u = c_.u; return n;
      case Content::Kind::Signed: n.kind = Number::Kind::Signed; n.i = c_.i; return n;
      case Content::Kind::Float: n.kind = Number::Kind::Float; n.f = c_.f; return n;
      default: return std::unexpected(invalid_type(c_.unexpected(), expecting));
    }
  }
  // Only reports whether the value is null; there is nothing to consume.
  Result<bool> read_null_for_option() override { return c_.kind == Content::Kind::Null; }

  Status read_struct(std::string_view expecting, Forms forms, FunctionRef<Status(MapAccess&)> visit_map,
                     FunctionRef<Status(SeqAccess&)> visit_seq) override {
    if (c_.kind == Content::Kind::Seq && forms == Forms::ObjectOrArray) return visit_content_seq(visit_seq);
    if (c_.kind == Content::Kind::Map) return visit_content_map(visit_map);
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }
  Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) override {
    if (c_.kind == Content::Kind::Seq) return visit_content_seq(visit);
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }
  Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) override {
    if (c_.kind == Content::Kind::Map) return visit_content_map(visit);
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }

  // Accepts a string, or a map of exactly one entry whose value is null or an empty map. If
  // variant names repeat, the loop keeps the last match.
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> variants) override {
    const Content* name = nullptr;
    const Content* value = nullptr;
    if (c_.kind == Content::Kind::Map) {
      // E.g. a two-entry map fails as "invalid value: map, expected map with a single key".
      if (c_.map.size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
      name = &c_.map[0].first;
      value = &c_.map[0].second;
    } else if (c_.kind == Content::Kind::String) {
      name = &c_;
    } else {
      return std::unexpected(invalid_type(c_.unexpected(), "string or map"));
    }
    if (name->kind != Content::Kind::String)
      return std::unexpected(invalid_type(name->unexpected(), "variant identifier"));
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name->string) index = i;
    if (!index) return std::unexpected(unknown_variant(name->string, variants));
    if (value && value->kind != Content::Kind::Null && !(value->kind == Content::Kind::Map && value->map.empty()))
      return std::unexpected(invalid_type(value->unexpected(), "unit"));
    return *index;
  }

  // The first matching variant is taken; a string gives visit a null payload, a single-entry map
  // gives a ContentDeserializer over the entry's value.
  Status read_tagged_enum(std::span<const std::string_view> variants, std::string_view expecting,
                          FunctionRef<Status(std::size_t, Deserializer*)> visit) override {
    const Content* name = nullptr;
    const Content* value = nullptr;
    if (c_.kind == Content::Kind::Map) {
      if (c_.map.size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
      name = &c_.map[0].first;
      value = &c_.map[0].second;
    } else if (c_.kind == Content::Kind::String) {
      name = &c_;
    } else {
      return std::unexpected(invalid_type(c_.unexpected(), "string or map"));
    }
    if (name->kind != Content::Kind::String) return std::unexpected(invalid_type(name->unexpected(), expecting));
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] != name->string) continue;
      if (!value) return visit(i, nullptr);
      ContentDeserializer payload(*value);
      return visit(i, &payload);
    }
    return std::unexpected(unknown_variant(name->string, variants));
  }

  Result<Content> read_content() override { return c_; }
  // Buffered content has no cursor, so there is nothing to skip.
  Status skip_value() override { return {}; }
  Error fix_position(Error e) const override { return e; }

 private:
  // Walks the items in order; consumed counts those handed out so the caller can detect unread
  // ones.
  class Seq final : public SeqAccess {
   public:
    explicit Seq(const std::vector<Content>& items) : items_(items) {}
    Result<bool> next_element(ValueFn read) override {
      if (next_ == items_.size()) return false;
      ContentDeserializer d(items_[next_++]);
      TRY(read(d));
      return true;
    }
    std::size_t consumed() const { return next_; }

   private:
    const std::vector<Content>& items_;
    std::size_t next_ = 0;
  };

  class Map final : public MapAccess {
   public:
    explicit Map(const std::vector<std::pair<Content, Content>>& entries) : entries_(entries) {}
    Result<std::optional<std::string>> next_key() override {
      if (next_ == entries_.size()) return std::optional<std::string>{};
      const Content& key = entries_[next_].first;
      pending_ = &entries_[next_].second;
      ++next_;
      // next_ has already advanced, so an entry with a non-string key still counts as consumed.
      if (key.kind != Content::Kind::String) return std::unexpected(invalid_type(key.unexpected(), "a string"));
      return std::optional<std::string>{key.string};
    }
    Status next_value(ValueFn read) override {
      // A value can be read once per key; a second call, or one before any key, fails here.
      if (!pending_) return std::unexpected(custom("value is missing"));
      ContentDeserializer d(*pending_);
      pending_ = nullptr;
      return read(d);
    }
    std::size_t consumed() const { return next_; }

   private:
    const std::vector<std::pair<Content, Content>>& entries_;
    const Content* pending_ = nullptr;
    std::size_t next_ = 0;
  };

  Status visit_content_seq(FunctionRef<Status(SeqAccess&)> visit) const {
    Seq seq(c_.seq);
    TRY(visit(seq));
    // E.g. three items with two read give "invalid length 3, expected 2 elements in sequence".
    if (seq.consumed() != c_.seq.size()) return std::unexpected(invalid_length(c_.seq.size(), in_sequence(seq.consumed())));
    return {};
  }
  Status visit_content_map(FunctionRef<Status(MapAccess&)> visit) const {
    Map map(c_.map);
    TRY(visit(map));
    if (map.consumed() != c_.map.size()) return std::unexpected(invalid_length(c_.map.size(), in_map(map.consumed())));
    return {};
  }

  const Content& c_;
};

}  // namespace

// The result refers to content, which must outlive it.
std::unique_ptr<Deserializer> content_deserializer(const Content& content) {
  return std::make_unique<ContentDeserializer>(content);
}

// The visitor reads one value; anything but whitespace after it is reported as trailing
// characters.
Status read_document(std::string_view text, ValueFn read) {
  TextReader reader(text);
  TextDeserializer d(reader);
  TRY(read(d));
  if (reader.parse_whitespace()) return std::unexpected(reader.peek_error(Code::TrailingCharacters));
  return {};
}

// Integers are converted to double, so magnitudes beyond 2^53 may round.
Result<double> read_f64(Deserializer& d) {
  auto n = d.read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: break;
  }
  return n->f;
}

// Integers and doubles are narrowed to float, losing precision beyond 24 significant bits.
Result<float> read_f32(Deserializer& d) {
  auto n = d.read_number("f32");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n->u);
    case Number::Kind::Signed: return static_cast<float>(n->i);
    case Number::Kind::Float: break;
  }
  return static_cast<float>(n->f);
}

// Reads a struct either as an object keyed by field names or, when options.forms allows, as an
// array in field order, calling read_field with the field's index for each value read.
Status read_record(Deserializer& d, std::string_view name, std::span<const FieldSpec> fields,
                   FunctionRef<Status(std::size_t, Deserializer&)> read_field, RecordOptions options) {
  const std::string expecting = "struct " + std::string(name);
  auto visit_map = [&](MapAccess& map) -> Status {
    // Marks fields already read, for the duplicate and missing checks.
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == **key) {
          index = i;
          break;
        }
      }
      // Unknown keys fail with a list of all field keys when deny_unknown_fields is set; otherwise
      // their values are skipped.
      if (!index) {
        if (options.deny_unknown_fields) {
          std::vector<std::string_view> keys;
          for (const auto& f : fields) keys.push_back(f.key);
          return std::unexpected(unknown_field(**key, keys));
        }
        TRY(map.skip_value());
        continue;
      }
      // A duplicate is reported before its value is read.
      if (seen[*index]) return std::unexpected(duplicate_field(fields[*index].key));
      seen[*index] = true;
      TRY(map.next_value([&](Deserializer& value) { return read_field(*index, value); }));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A field counts as missing only when it is required and not defaulted.
      if (fields[i].required && !fields[i].defaulted && !seen[i]) return std::unexpected(missing_field(fields[i].key));
    }
    return {};
  };
  auto visit_seq = [&](SeqAccess& seq) -> Status {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = seq.next_element([&](Deserializer& value) { return read_field(i, value); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        // Once the array runs out, a defaulted field is left out; otherwise, with name "Point",
        // two fields and "[1]" the error is "invalid length 1, expected struct Point with 2
        // elements". Extra elements are not read here, so end_seq or the content length check
        // rejects them.
        if (fields[i].defaulted) continue;
        return std::unexpected(invalid_length(i, struct_with_elements(name, fields.size())));
      }
    }
    return {};
  };
  return d.read_struct(expecting, options.forms, visit_map, visit_seq);
}

}  // namespace tarnwick::json
