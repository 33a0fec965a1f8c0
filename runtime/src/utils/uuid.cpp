/*
 * Parses UUID text in four forms and prints the hyphenated lower-case form, with JSON read and
 * write helpers on top. Uuid::parse chooses a form by input length alone and runs a strict parse.
 * Only when that parse fails does diagnose rescan the input and sort the fault into a
 * UuidParseError, which message() renders for people. parse_hyphenated drops the four hyphens and
 * hands the remaining 32 characters to parse_simple, so every form shares one digit decoder.
 */
#include "runtime/src/utils/uuid.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "runtime/src/utils/text_encoding.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Offsets of the five groups in the hyphenated form, and their lengths.
constexpr std::array<std::size_t, 5> kGroupStarts = {0, 9, 14, 19, 24};
// Each start is the previous start plus its length plus one hyphen (0+8+1=9, 9+4+1=14), so
// kGroupStarts[g+1]-1 is where hyphen g must sit; kGroupLengths is read only for the last group
// and for messages.
constexpr std::array<std::size_t, 5> kGroupLengths = {8, 4, 4, 4, 12};

// Returns -1 for anything that is not a hexadecimal digit, which callers test for; 'B' and 'b'
// both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, two per byte, high half first.
std::optional<Uuid> parse_simple(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(s[2 * i]);
    const int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: the pair "a5" gives 10 << 4 | 5 = 0xA5.
    out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These are the offsets kGroupStarts[1..4] - 1; every other character is collected unchecked,
    // and parse_simple rejects any that is not a digit.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (s[i] != '-') return std::nullopt;
    } else {
      digits.push_back(s[i]);
    }
  }
  // Here digits always holds 36 - 4 = 32 characters, so only the digit check in parse_simple can
  // fail.
  return parse_simple(digits);
}

// Decodes one UTF-8 character at `i`; none when the bytes there are no valid UTF-8.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte fixes the sequence length and its payload bits; each continuation byte then adds
  // 6 more bits.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return std::nullopt;
  // A sequence cut off by the end of the input is refused, not read past it.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the 0x80 minimum), values beyond the Unicode
  // range, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

std::string utf8_encode(char32_t cp) {
  std::string out;
  text_encoding::append_utf8(out, cp);
  return out;
}

// Works out why `input` is no UUID, once the fast parse has refused it. The first fault in reading
// order wins: a stray character, then the shape of the digits and hyphens.
UuidParseError diagnose(std::string_view input) {
  UuidParseError e;
  // Tested first, so bad bytes come out as InvalidUtf8 rather than as a stray character; the loop
  // below dereferences decode_utf8's result without checking it.
  if (!text_encoding::is_valid_utf8(input)) {
    e.kind = UuidParseError::Kind::InvalidUtf8;
    return e;
  }
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  // The size test also keeps front() and back() off an empty input.
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with(kUrnPrefix)) {
    body = input.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }

  // Only the first four hyphen offsets are kept, relative to body; any further hyphens are only
  // counted.
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> hyphen_at{};
  for (std::size_t i = 0; i < body.size();) {
    const auto [cp, len] = *decode_utf8(body, i);
    if (cp == '-') {
      if (hyphens < hyphen_at.size()) hyphen_at[hyphens] = i;
      ++hyphens;
    } else if (cp >= 0x80 || hex_value(static_cast<char>(cp)) < 0) {
      e.kind = UuidParseError::Kind::Char;
      e.character = cp;
      e.position = offset + i + 1;
      return e;
    }
    i += len;
  }

  // Only a bare input without hyphens is judged by its total length (31 digits give SimpleLength
  // 31); a braced or prefixed one falls through to GroupCount 1.
  if (hyphens == 0 && simple) {
    e.kind = UuidParseError::Kind::SimpleLength;
    e.length = input.size();
    return e;
  }
  if (hyphens != 4) {
    e.kind = UuidParseError::Kind::GroupCount;
    e.count = hyphens + 1;
    return e;
  }
  for (std::size_t g = 0; g < 4; ++g) {
    // Example: a first hyphen at 7 instead of 8 gives group 0, length 7 - 0 = 7, position offset +
    // 1.
    if (hyphen_at[g] != kGroupStarts[g + 1] - 1) {
      e.kind = UuidParseError::Kind::GroupLength;
      e.group = g;
      e.length = hyphen_at[g] - kGroupStarts[g];
      e.position = offset + kGroupStarts[g] + 1;
      return e;
    }
  }
  // The first four groups are right, so the last one has the wrong length.
  const std::size_t last = body.size() - kGroupStarts[4];
  // Every group then has its length and every character passed the scan, so no specific fault is
  // left to name.
  if (last == kGroupLengths[4]) {
    e.kind = UuidParseError::Kind::Other;
    return e;
  }
  e.kind = UuidParseError::Kind::GroupLength;
  e.group = 4;
  e.length = last;
  e.position = offset + kGroupStarts[4] + 1;
  return e;
}

}  // namespace

std::string UuidParseError::message() const {
  switch (kind) {
    case Kind::Char:
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F], found `{}` at {}",
          utf8_encode(character), position);
    case Kind::SimpleLength:
      return fmt::format("invalid length: expected length 32 for simple format, found {}", length);
    case Kind::GroupCount:
      return fmt::format("invalid group count: expected 5, found {}", count);
    case Kind::GroupLength:
      return fmt::format("invalid group length in group {}: expected {}, found {}", group,
                         group < kGroupLengths.size() ? kGroupLengths[group] : 0, length);
    case Kind::InvalidUtf8:
      return "non-UTF8 input";
    case Kind::Other:
      break;
  }
  // Other lands here through the break, as does any kind without a case.
  return "failed to parse a UUID";
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 yields 8-4-4-4-12 digit groups, high half first as
    // parse_simple reads them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::expected<Uuid, UuidParseError> Uuid::parse(std::string_view text) {
  std::optional<Uuid> parsed;
  // The lengths are 32 bare, 36 hyphenated, 36 + 2 braces, 36 + the 9-character prefix; any other
  // length goes straight to diagnose.
  switch (text.size()) {
    case 32:
      parsed = parse_simple(text);
      break;
    case 36:
      parsed = parse_hyphenated(text);
      break;
    case 38:
      if (text.front() == '{' && text.back() == '}') parsed = parse_hyphenated(text.substr(1, 36));
      break;
    case 45:
      if (text.starts_with(kUrnPrefix)) parsed = parse_hyphenated(text.substr(kUrnPrefix.size()));
      break;
    default:
      break;
  }
  if (parsed) return *parsed;
  // The slower UTF-8 scan in diagnose runs only on failure.
  return std::unexpected(diagnose(text));
}

namespace json {

tarnwick::json::Result<Uuid> read_uuid(tarnwick::json::Deserializer& d) {
  auto text = d.read_string("a formatted UUID string");
  // A non-string value keeps the deserializer's own error unchanged.
  if (!text) return std::unexpected(std::move(text.error()));
  auto uuid = Uuid::parse(*text);
  // The parse fault's message becomes a custom error, which goes through d.fix_position before it
  // is returned.
  if (!uuid) return std::unexpected(d.fix_position(custom("UUID parsing failed: " + uuid.error().message())));
  return *uuid;
}

void write_uuid(tarnwick::json::Writer& w, const Uuid& uuid) { w.string(uuid.to_string()); }

}  // namespace json
}  // namespace tarnwick
