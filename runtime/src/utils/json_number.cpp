// Numbers: integers while they fit 64 bits, floats assembled from their decimal parts, and the
// out-of-range and skipped forms.
#include "runtime/src/utils/json_text_reader.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

namespace tarnwick::json::text {

namespace {

// Powers of ten used to assemble a float from its decimal parts. The backend's own reader does the
// same, so a value and its rendering in an error text agree with what the backend saw.
const std::array<double, 309>& pow10_table() {
  // Built on the first call only; entry i holds the double that strtod returns for "1e" followed
  // by i, for i from 0 to 308, and 1e309 would already exceed the double range.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) t[static_cast<std::size_t>(i)] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    return t;
  }();
  return table;
}

}  // namespace

// Called after any minus sign has been consumed, with the first digit still unread. Digits
// accumulate in a 64-bit significand. A value that fits and has no fraction or exponent ends as
// Unsigned or Signed in parse_number, while one that outgrows 64 bits moves to the float path.
Result<Number> TextReader::parse_integer(bool positive) {
  auto next_c = next();
  if (!next_c) return std::unexpected(error(Code::EofWhileParsingValue));
  unsigned char c = *next_c;
  if (c == '0') {
    unsigned char p = peek_or_null();
    // A leading zero may not be followed by another digit, so "01" is rejected with the position
    // on the second digit.
    if (p >= '0' && p <= '9') return std::unexpected(peek_error(Code::InvalidNumber));
    return parse_number(positive, 0);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t significand = c - '0';
    for (;;) {
      unsigned char p = peek_or_null();
      if (p >= '0' && p <= '9') {
        std::uint64_t digit = p - '0';
        // The overflow test runs before multiplying. With 1844674407370955161 accumulated, a next
        // digit 5 still fits UINT64_MAX but 6 does not, since (UINT64_MAX - 6) / 10 is
        // 1844674407370955160.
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
  return std::unexpected(error(Code::InvalidNumber));
}

// The byte after the integer digits chooses the form: a '.' or an exponent marker sends the value
// down the float path with the exponent still 0, and anything else keeps it integral.
Result<Number> TextReader::parse_number(bool positive, std::uint64_t significand) {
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
  // Exactly 2^63 negates to INT64_MIN, which is negative and so stays Signed.
  if (neg >= 0) return float_number(-static_cast<double>(significand));
  n.kind = Number::Kind::Signed;
  n.i = neg;
  return n;
}

// Consumes the '.' and folds each fraction digit into the significand while lowering the exponent
// by one, so "1.25" reaches f64_from_parts as 125 with exponent -2.
Result<double> TextReader::parse_decimal(bool positive, std::uint64_t significand, int exponent) {
  eat();
  // At least one digit must follow the decimal point. Counting the digits (rather than testing
  // the exponent for zero) keeps integers of more than twenty digits with a fraction correct.
  bool at_least_one_digit = false;
  for (;;) {
    unsigned char c = peek_or_null();
    if (!(c >= '0' && c <= '9')) break;
    at_least_one_digit = true;
    std::uint64_t digit = c - '0';
    // Once the significand is full, the remaining fraction digits are dropped instead of folded
    // in, which truncates the value.
    if (significand > (UINT64_MAX - digit) / 10) return parse_decimal_overflow(positive, significand, exponent);
    eat();
    significand = significand * 10 + digit;
    exponent -= 1;
  }
  if (!at_least_one_digit) {
    // With no fraction digit, "1." at the end of the text is reported as EOF and "1.x" as an
    // invalid number.
    if (peek()) return std::unexpected(peek_error(Code::InvalidNumber));
    return std::unexpected(peek_error(Code::EofWhileParsingValue));
  }
  unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Consumes the digits that no longer fit without changing significand or exponent; an exponent
// part may still follow them.
Result<double> TextReader::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
  for (;;) {
    unsigned char c = peek_or_null();
    if (!(c >= '0' && c <= '9')) break;
    eat();
  }
  unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Consumes the 'e' or 'E', an optional sign and at least one digit. The written exponent is added
// to the one built from the digits, so "12.5e3" arrives as 125 with -1 and leaves with exponent 2.
Result<double> TextReader::parse_exponent(bool positive, std::uint64_t significand, int starting_exp) {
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
  if (!(*next_c >= '0' && *next_c <= '9')) return std::unexpected(error(Code::InvalidNumber));
  std::int32_t exp = *next_c - '0';
  for (;;) {
    unsigned char c = peek_or_null();
    if (!(c >= '0' && c <= '9')) break;
    eat();
    std::int32_t digit = c - '0';
    // Past the int32 range the value can only overflow or be zero, so the exact exponent is not
    // needed.
    if (exp > (INT32_MAX - digit) / 10) return parse_exponent_overflow(positive, significand == 0, positive_exp);
    exp = exp * 10 + digit;
  }
  std::int64_t final_exp = positive_exp ? static_cast<std::int64_t>(starting_exp) + exp
                                        : static_cast<std::int64_t>(starting_exp) - exp;
  // The sum is formed in 64 bits so it cannot overflow, then clamped back into int range;
  // f64_from_parts turns such extremes into an error or a zero.
  final_exp = std::clamp<std::int64_t>(final_exp, INT32_MIN, INT32_MAX);
  return f64_from_parts(positive, significand, static_cast<int>(final_exp));
}

// A nonzero value with a huge positive exponent cannot be represented. A zero significand or a
// huge negative exponent gives zero with the number's sign, once the remaining exponent digits are
// consumed.
Result<double> TextReader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  if (!zero_significand && positive_exp) return std::unexpected(error(Code::NumberOutOfRange));
  for (;;) {
    unsigned char c = peek_or_null();
    if (!(c >= '0' && c <= '9')) break;
    eat();
  }
  return positive ? 0.0 : -0.0;
}

// Reached once the integer part no longer fits. The kept digits stay as significand and each
// further integer digit raises the exponent by one, so "18446744073709551616" becomes
// 1844674407370955161 with exponent 1.
Result<double> TextReader::parse_long_integer(bool positive, std::uint64_t significand) {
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

// Scales by one table power when the exponent's magnitude is at most 308. A larger negative
// exponent is reduced in steps of 308, so -400 divides by 1e308 and then by 1e92. A larger
// positive one is out of range unless the value is zero. Underflow to zero is not an error.
Result<double> TextReader::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  double f = static_cast<double>(significand);
  const auto& pow10 = pow10_table();
  for (;;) {
    // Negating in unsigned arithmetic gives the magnitude even for INT_MIN, where int negation
    // would overflow.
    std::uint32_t magnitude = exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
    if (magnitude < pow10.size()) {
      double pow = pow10[magnitude];
      if (exponent >= 0) {
        f *= pow;
        if (std::isinf(f)) return std::unexpected(error(Code::NumberOutOfRange));
      } else {
        f /= pow;
      }
      break;
    }
    // Zero stays zero under any power, so "0e400" is accepted here.
    if (f == 0.0) break;
    if (exponent >= 0) return std::unexpected(error(Code::NumberOutOfRange));
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Checks number syntax without building a value, so skipped numbers have no range limit:
// "1e99999999999" passes here although parsing it reports out of range. Any minus sign has been
// consumed already.
Status TextReader::ignore_integer() {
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

Status TextReader::ignore_decimal() {
  eat();
  bool at_least_one_digit = false;
  while (peek_or_null() >= '0' && peek_or_null() <= '9') {
    eat();
    at_least_one_digit = true;
  }
  // Unlike parse_decimal, a missing fraction digit is reported as an invalid number even at the
  // end of the text.
  if (!at_least_one_digit) return std::unexpected(peek_error(Code::InvalidNumber));
  unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

// At least one digit must follow the optional sign; the digits are consumed without being
// accumulated.
Status TextReader::ignore_exponent() {
  eat();
  unsigned char p = peek_or_null();
  if (p == '+' || p == '-') eat();
  unsigned char c = next_or_null();
  if (!(c >= '0' && c <= '9')) return std::unexpected(error(Code::InvalidNumber));
  while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  return {};
}

}  // namespace tarnwick::json::text
