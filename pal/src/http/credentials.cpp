/*
 * Recognises credential headers by name so their values can be masked wherever headers are shown.
 */
#include "pal/src/http/credentials.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace pal::http {

bool is_credential_header(std::string_view name) {
  static constexpr std::array<std::string_view, 3> names = {"authorization", "proxy-authorization", "cookie"};
  return std::ranges::any_of(names, [&](std::string_view n) {
    // Only the given name is lowered, which works because the listed names are already lower case;
    // lengths must match first, so "Cookie2" is not a match.
    return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::string shown_value(std::string_view name, std::string_view value) {
  return is_credential_header(name) ? std::string("***") : std::string(value);
}

}  // namespace pal::http
