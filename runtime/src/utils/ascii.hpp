// ASCII-only text helpers for protocol texts (header and host names, configuration words), where
// case and blanks are the ASCII ones whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::utils {

std::string lower_ascii(std::string_view s);

// `s` without the blanks C's isspace names (space, tab, LF, CR, FF, VT) at either end.
std::string_view trim_ascii_space(std::string_view s);

}  // namespace tarnwick::utils
