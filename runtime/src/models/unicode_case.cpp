/*
 * Converts UTF-8 text to upper case with ICU's root locale, trims Unicode white space from both
 * ends, and checks that text is well formed, walking code points one at a time with ICU's U8_NEXT
 * macro.
 */
#include "runtime/src/models/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tarnwick::models {

std::string unicode_upper(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale applies no locale-specific casing rules, so the result is the same on every
  // machine.
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace {

// Decodes the code point starting at `i`; -1 for an ill-formed sequence.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string_view unicode_trim(std::string_view utf8) {
  int32_t begin = 0;
  const auto size = static_cast<int32_t>(utf8.size());
  while (begin < size) {
    int32_t next = begin;
    UChar32 c = next_code_point(utf8, next);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = begin;
  int32_t i = begin;
  while (i < size) {
    UChar32 c = next_code_point(utf8, i);
    // Each code point that is not white space moves end past it, and trailing white space never
    // does: for " a b " begin becomes 1 and end 4, giving "a b". An ill-formed sequence (c < 0)
    // counts as content and is kept.
    if (c < 0 || !u_isUWhiteSpace(c)) end = i;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(bytes.size());
  while (i < size) {
    if (next_code_point(bytes, i) < 0) return false;
  }
  return true;
}

}  // namespace tarnwick::models
