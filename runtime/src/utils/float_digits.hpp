// Shortest round-trip decimal digits of a float, the one source of digits for every float text the
// helpers write (debug text, display text, JSON). Keeping one generator means a value can never
// render with different digits in a log line and in an upload body.
#pragma once

#include <string>

namespace tarnwick::detail {

// A finite value as sign, significant digits and decimal point position:
// |value| = 0.<digits> x 10^point. Zero is the digits "0" with point 1.
// Examples: 1.5 -> "15", 1; 1e16 -> "1", 17; 0.0001 -> "1", -3.
struct FloatDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// How to choose when the value lies exactly halfway between the two closest shortest digit
// strings (1059438285926254.25 between ...254.2 and ...254.3). The JSON writer's reference
// formatter takes the even last digit; the debug and display texts' reference takes the upper one.
enum class Tie { Even, Up };

// The fewest digits that read back to the same value, the closest to it among those. Only for
// finite values; callers spell NaN and the infinities themselves.
FloatDigits shortest_digits(double v, Tie tie = Tie::Even);
FloatDigits shortest_digits(float v, Tie tie = Tie::Even);

// 1.5e-7 style: first digit, the other digits after a point when there are any, 'e', the exponent
// without leading zeros or plus sign. No sign.
std::string exponent_form(const FloatDigits& d);
// Positional form without exponent: "0.0001", "100", "12.5". With `always_fraction`, whole values
// get ".0". No sign.
std::string positional_form(const FloatDigits& d, bool always_fraction);

}  // namespace tarnwick::detail
