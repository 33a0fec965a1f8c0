// Text that came from another account or host made safe to write into a log line: every control
// character and every byte that is not UTF-8 is written as \xNN, so that what a client chose (a
// file name, a request path) cannot forge log lines or drive a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::utils {

// `text` with every control character (C0, DEL, C1) and every byte that is not UTF-8 written as
// \xNN. At most `max_bytes` long: the text stops before the first character or escape that would
// not fit whole, so it never ends inside a UTF-8 sequence or an escape.
std::string escape_controls(std::string_view text, std::size_t max_bytes = std::string_view::npos);

// The length of the (strict) UTF-8 sequence at `s[i]`, 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

}  // namespace tarnwick::utils
