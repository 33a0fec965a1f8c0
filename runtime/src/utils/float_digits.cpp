#include "runtime/src/utils/float_digits.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarnwick::detail {

namespace {

// std::to_chars in scientific form without a precision yields the shortest round-trip digits
// ("1.5e-07", "1e+16"); the digits and the exponent are taken apart here so every text form is
// assembled from the same numbers.
// Significant digits and decimal exponent of a to_chars scientific text ("1.5e-07" -> "15", -7),
// trailing zeros dropped.
void split_scientific(const char* p, const char* end, std::string& digits, int& exponent) {
  digits.clear();
  digits.push_back(*p++);
  if (p < end && *p == '.') {
    ++p;
    while (p < end && *p != 'e') digits.push_back(*p++);
  }
  exponent = 0;
  if (p < end && *p == 'e') {
    ++p;
    std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Enough fraction digits to print any value of the type exactly (a double needs at most 767
// significant digits, a float 112).
template <class T>
constexpr int kExactPrecision = sizeof(T) == sizeof(double) ? 780 : 130;

// Whether |v| is exactly `digits` followed by a 5, at the exponent of `digits`: the one case where
// two shortest candidates are equally close.
template <class T>
bool is_exact_tie(T a, const std::string& digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, n);
  if (r.ec != std::errc{}) return false;
  std::string near;
  int near_exponent = 0;
  split_scientific(buf, r.ptr, near, near_exponent);
  if (near_exponent != exponent || near != digits + "5") return false;
  // The rounded text matches; only the exact expansion tells a tie from a value just beside it.
  static thread_local std::string exact_buf(kExactPrecision<T> + 16, '\0');
  auto e = std::to_chars(exact_buf.data(), exact_buf.data() + exact_buf.size(), a, std::chars_format::scientific,
                         kExactPrecision<T>);
  if (e.ec != std::errc{}) return false;
  std::string exact;
  int exact_exponent = 0;
  split_scientific(exact_buf.data(), e.ptr, exact, exact_exponent);
  return exact_exponent == exponent && exact == near;
}

// std::to_chars in scientific form without a precision yields the shortest round-trip digits,
// the closest to the value and the even one on a tie ("1.5e-07", "1e+16"); the digits and the
// exponent are taken apart here so every text form is assembled from the same numbers.
template <class T>
FloatDigits digits_of(T v, Tie tie) {
  FloatDigits out;
  out.negative = std::signbit(v);
  const T a = std::fabs(v);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  if (ec != std::errc{}) {  // cannot happen for a finite value with this buffer size
    out.digits = "0";
    out.point = 1;
    return out;
  }
  int exponent = 0;
  split_scientific(buf, end, out.digits, exponent);
  if (out.digits == "0") {
    out.point = 1;
    return out;
  }
  // On a tie the upper candidate is just as close and as short, and lies inside the round-trip
  // interval: the interval is symmetric, or wider above the value at a power of two.
  // The upper candidate is just as close and as short, and lies inside the round-trip interval:
  // the interval is symmetric, or wider above the value at a power of two. The even last digit
  // (2 to 8: no trailing zero) steps up without a carry.
  if (tie == Tie::Up && (out.digits.back() - '0') % 2 == 0 && is_exact_tie(a, out.digits, exponent)) {
    ++out.digits.back();
  }
  out.point = exponent + 1;
  return out;
}

}  // namespace

FloatDigits shortest_digits(double v, Tie tie) { return digits_of(v, tie); }
FloatDigits shortest_digits(float v, Tie tie) { return digits_of(v, tie); }

std::string exponent_form(const FloatDigits& d) {
  std::string out;
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.point - 1);
  return out;
}

std::string positional_form(const FloatDigits& d, bool always_fraction) {
  const int n = static_cast<int>(d.digits.size());
  std::string out;
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out = d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (always_fraction) out += ".0";
  } else {
    out.assign(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

}  // namespace tarnwick::detail
