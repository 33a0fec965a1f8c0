/*
 * Cuts text to a byte limit without splitting a UTF-8 sequence, marking every cut with kCutMarker.
 */
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::utils {

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::string out;
  const std::string_view kept = utf8_prefix(text, max_bytes);
  out.reserve(kept.size() + kCutMarker.size());
  out.append(kept);
  out.append(kCutMarker);
  return out;
}

std::string fit_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return cut_text(text, max_bytes - kCutMarker.size());
}

}  // namespace tarnwick::utils
