#include "runtime/src/utils/debug_text.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include "runtime/src/utils/float_digits.hpp"
#include "runtime/src/utils/text_encoding.hpp"

namespace tarnwick::debug {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at `i`, advancing `i`. An ill-formed sequence becomes one U+FFFD for its
// longest prefix that could still have begun a well-formed sequence (at least one byte), so that
// the rendering of broken input matches a lossy UTF-8 decoder and the following valid text is kept.
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    const unsigned char lo_n = n == 0 ? lo : 0x80;
    const unsigned char hi_n = n == 0 ? hi : 0xBF;
    if (k >= s.size() || byte(k) < lo_n || byte(k) > hi_n) {
      i = k;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return cp;
}

bool is_printable(char32_t c) {
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
      return c == U' ';
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

bool extends_grapheme(char32_t c) {
  // No grapheme extender lies below U+0300; the check keeps ASCII off the property lookup.
  return c >= 0x300 && c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

using text_encoding::append_utf8;

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('}');
}

enum class Quote { Double, Single };

void append_escaped(std::string& out, char32_t c, Quote quote) {
  switch (c) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    case U'"':
      out += quote == Quote::Double ? "\\\"" : "\"";
      return;
    case U'\'':
      out += quote == Quote::Single ? "\\'" : "'";
      return;
    default:
      break;
  }
  // A combining mark shown bare would fuse with the quote or the previous character, hiding
  // what the text really holds, so it is escaped even though it is printable.
  if (extends_grapheme(c) || !is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

template <class T>
std::string float_debug(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const auto d = detail::shortest_digits(v, detail::Tie::Up);
  const T a = std::fabs(v);
  const bool exponent = a >= static_cast<T>(1e16) || (a != 0 && a < static_cast<T>(1e-4));
  std::string out = d.negative ? "-" : "";
  out += exponent ? detail::exponent_form(d) : detail::positional_form(d, true);
  return out;
}

template <class T>
std::string float_display(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const auto d = detail::shortest_digits(v, detail::Tie::Up);
  std::string out = d.negative ? "-" : "";
  out += detail::positional_form(d, false);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += items[k];
  }
  return out;
}

}  // namespace

std::string str(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < utf8.size();) append_escaped(out, next_char(utf8, i), Quote::Double);
  out.push_back('"');
  return out;
}

std::string character(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, Quote::Single);
  out.push_back('\'');
  return out;
}

std::string f64(double v) { return float_debug(v); }
std::string f32(float v) { return float_debug(v); }
std::string f64_display(double v) { return float_display(v); }
std::string f32_display(float v) { return float_display(v); }

std::string boolean(bool b) { return b ? "true" : "false"; }

std::string duration(std::uint64_t secs, std::uint32_t nanos) {
  constexpr std::uint32_t kPerSec = 1'000'000'000, kPerMilli = 1'000'000, kPerMicro = 1'000;
  const std::uint64_t carry = nanos / kPerSec;
  nanos %= kPerSec;
  secs = secs > std::numeric_limits<std::uint64_t>::max() - carry ? std::numeric_limits<std::uint64_t>::max()
                                                                    : secs + carry;

  // The whole part in the largest unit that is at least one, then the exact remainder as a
  // fraction with its trailing zeros dropped.
  const auto render = [](std::uint64_t whole, std::uint32_t rest, std::uint32_t divisor, const char* unit) {
    std::string out = std::to_string(whole);
    if (rest != 0) {
      out.push_back('.');
      while (rest != 0) {
        out.push_back(static_cast<char>('0' + rest / divisor));
        rest %= divisor;
        divisor /= 10;
      }
    }
    out += unit;
    return out;
  };
  if (secs > 0) return render(secs, nanos, kPerSec / 10, "s");
  if (nanos >= kPerMilli) return render(nanos / kPerMilli, nanos % kPerMilli, kPerMilli / 10, "ms");
  if (nanos >= kPerMicro) return render(nanos / kPerMicro, nanos % kPerMicro, kPerMicro / 10, "\u00b5s");
  return render(nanos, 0, 1, "ns");
}

Struct::Struct(std::string_view name) : name_(name) {}

Struct& Struct::field(std::string_view name, std::string_view rendered) {
  fields_.emplace_back(std::string(name), std::string(rendered));
  return *this;
}

std::string Struct::finish() const {
  if (fields_.empty()) return name_;
  std::string out = name_ + " { ";
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (k) out += ", ";
    out += fields_[k].first;
    out += ": ";
    out += fields_[k].second;
  }
  out += " }";
  return out;
}

std::string tuple(std::string_view name, const std::vector<std::string>& rendered) {
  std::string out(name);
  if (rendered.empty()) return out;
  return out + "(" + join(rendered) + ")";
}

std::string pair(std::string_view first, std::string_view second) {
  std::string out = "(";
  out += first;
  out += ", ";
  out += second;
  out += ")";
  return out;
}

std::string list(const std::vector<std::string>& rendered) { return "[" + join(rendered) + "]"; }

std::string list_within(std::size_t count, const std::function<std::string(std::size_t)>& render,
                        std::size_t max_bytes) {
  // Room kept for the ending that says how many were left out, at its longest count.
  constexpr std::size_t kLeftOutRoom = sizeof(", .. 18446744073709551615 more]") - 1;
  std::string out = "[";
  std::size_t i = 0;
  for (; i < count; ++i) {
    std::string item = render(i);
    const std::size_t grown = out.size() + (i ? 2 : 0) + item.size() + 1;
    // The last item needs no room for the ending; any other must leave it.
    const std::size_t limit = i + 1 == count ? max_bytes : (max_bytes > kLeftOutRoom ? max_bytes - kLeftOutRoom : 0);
    if (grown > limit) break;
    if (i) out += ", ";
    out += item;
  }
  if (i < count) out += (i ? ", .. " : ".. ") + std::to_string(count - i) + " more";
  out += "]";
  return out;
}

std::string map(const std::vector<std::pair<std::string, std::string>>& rendered) {
  std::string out = "{";
  for (std::size_t k = 0; k < rendered.size(); ++k) {
    if (k) out += ", ";
    out += rendered[k].first;
    out += ": ";
    out += rendered[k].second;
  }
  out += "}";
  return out;
}

std::string none() { return "None"; }

std::string some(std::string_view rendered) {
  std::string out = "Some(";
  out += rendered;
  out += ")";
  return out;
}

std::string optional_str(const std::optional<std::string>& value) { return value ? some(str(*value)) : none(); }

}  // namespace tarnwick::debug
