// Unicode case mapping and trimming that do not depend on the machine's locale.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::models {

// Full Unicode upper-casing ("ß" becomes "SS"); invalid UTF-8 sequences become U+FFFD.
std::string unicode_upper(std::string_view utf8);
// Removes leading and trailing Unicode white space.
std::string_view unicode_trim(std::string_view utf8);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarnwick::models
