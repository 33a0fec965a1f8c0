/*
 * Lowercases and trims using ASCII rules only, whatever the locale; bytes outside A–Z and the six
 * blanks pass through unchanged.
 */
#include "runtime/src/utils/ascii.hpp"

namespace tarnwick::utils {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  // Empty or all-blank input gives an empty view.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace tarnwick::utils
