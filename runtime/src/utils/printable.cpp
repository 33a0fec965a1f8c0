/*
 * Checks UTF-8 one sequence at a time and copies text through under a byte budget, writing control
 * characters and invalid bytes as \xNN. escape_controls asks utf8_sequence_length at each
 * position: 0 marks one bad byte to escape, otherwise the whole sequence is copied or, for a
 * control, escaped byte by byte.
 */
#include "runtime/src/utils/printable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace tarnwick::utils {

// Precondition: i < s.size(), since s[i] is read before any check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Lead bytes 0xc0, 0xc1 and anything above 0xf4 are refused here, since they can only start
  // overlong or out-of-range sequences.
  std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 && c >= 0xc2 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  std::uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3f);
  }
  // Example: e2 82 ac decodes to 0x20ac and is kept; e0 80 80 decodes below 0x800 and is refused,
  // as are surrogates.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp < 0xe000))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
  return len;
}

std::string escape_controls(std::string_view text, std::size_t max_bytes) {
  constexpr std::size_t escape_bytes = 4;  // "\xNN"
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    // With len 2 the second byte is a continuation byte (0x80–0xbf), so 0xc2 followed by less than
    // 0xa0 is exactly U+0080–U+009F.
    bool control = len == 1 ? c < 0x20 || c == 0x7f : len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (len == 0 || control) {
      // A C1 control is written byte by byte, as its UTF-8 form.
      std::size_t n = len == 0 ? 1 : len;
      if (out.size() + n * escape_bytes > max_bytes) break;
      for (std::size_t k = 0; k < n; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      i += n;
    } else {
      if (out.size() + len > max_bytes) break;
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tarnwick::utils
