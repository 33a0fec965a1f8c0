// The lexer: whitespace, literals, strings with their escapes, skipped values, container
// punctuation and the nesting budget, and the position of every syntax error.
#include "runtime/src/utils/json_text_reader.hpp"

#include <algorithm>

#include "runtime/src/utils/text_encoding.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace tarnwick::json::text {

namespace {

// Maps one hex digit, in either case, to its value 0–15, and any other byte to -1; for example 'B'
// gives 11.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes from `i` to the closing quote (or the end), escapes counted as written: what they
// decode to is never longer.
std::size_t raw_string_length(const unsigned char* data, std::size_t len, std::size_t i) {
  const std::size_t from = i;
  while (i < len && data[i] != '"') i += data[i] == '\\' ? 2 : 1;
  // A backslash as the last byte steps one past `len`, so the index is clamped before the length
  // is taken.
  return std::min(i, len) - from;
}

}  // namespace

// Each enumerator maps to a fixed message, which error() and peek_error() turn into positioned
// errors.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a Code value outside the listed enumerators.
  return "unknown error";
}

// Skips only space, LF, tab and CR, and returns the next other byte without consuming it, or
// nullopt at the end of input.
std::optional<unsigned char> TextReader::parse_whitespace() {
  for (;;) {
    auto c = peek();
    if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
      eat();
      continue;
    }
    return c;
  }
}

// The caller has already eaten the first letter, and this checks the rest byte by byte. A mismatch
// is reported after the bad byte has been consumed, so its position includes that byte.
Status TextReader::parse_ident(std::string_view ident) {
  for (char expected : ident) {
    auto c = next();
    if (!c) return std::unexpected(error(Code::EofWhileParsingValue));
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(Code::ExpectedSomeIdent));
  }
  return {};
}

Result<std::uint16_t> TextReader::decode_hex_escape() {
  // Four digits are needed. When fewer remain, the index jumps to the end, so the error is
  // positioned at the end of input.
  if (index_ + 4 > len_) {
    index_ = len_;
    return std::unexpected(error(Code::EofWhileParsingString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(data_[index_]);
    // The index advances before the digit is checked, so an InvalidEscape position includes the
    // bad digit. For "00e9", n goes 0, 0, 14, 233 (0x00E9).
    ++index_;
    if (v < 0) return std::unexpected(error(Code::InvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  return n;
}

Status TextReader::parse_escape(std::string& out) {
  auto ch = next();
  if (!ch) return std::unexpected(error(Code::EofWhileParsingString));
  switch (*ch) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(Code::InvalidEscape));
  }
  auto n = decode_hex_escape();
  if (!n) return std::unexpected(std::move(n.error()));
  // A trailing surrogate (DC00–DFFF) with no leading one before it is rejected.
  if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  if (*n >= 0xD800 && *n <= 0xDBFF) {
    std::uint16_t n1 = *n;
    auto p = peek();
    if (!p) return std::unexpected(error(Code::EofWhileParsingString));
    eat();
    if (*p != '\\') return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
    p = peek();
    if (!p) return std::unexpected(error(Code::EofWhileParsingString));
    eat();
    if (*p != 'u') return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
    auto n2 = decode_hex_escape();
    if (!n2) return std::unexpected(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
    std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u;
    text_encoding::append_utf8(out, cp);
    return {};
  }
  text_encoding::append_utf8(out, *n);
  return {};
}

// After the opening quote: reads up to and including the closing quote.
// A string may be a secret (a key's PEM text): its buffer is sized once, at the first escape, so
// that no outgrown block holding part of it goes back to the heap, and it is wiped when the string
// fails.
Result<std::string> TextReader::parse_str() {
  std::string out;
  // Every failure goes through here, so the bytes decoded so far are wiped before the error
  // returns.
  auto fail = [&](Error e) -> Result<std::string> {
    tarnwick::wipe(out);
    return std::unexpected(std::move(e));
  };
  // Marks the start of the current run of plain bytes, which is copied in one piece once an escape
  // or the closing quote ends it.
  std::size_t start = index_;
  // Costs are counted only after limit_cost set a limit below the maximum.
  const bool counted = cost_limit_ != std::numeric_limits<std::size_t>::max();
  // The charge uses the written length, which bounds the decoded size, and is made before any byte
  // is copied.
  const std::size_t written = counted ? raw_string_length(data_, len_, index_) : 0;
  if (counted) TARNWICK_JSON_TRY(charge(written));
  for (;;) {
    while (index_ < len_ && !needs_attention(data_[index_])) ++index_;
    if (index_ == len_) return fail(error(Code::EofWhileParsingString));
    unsigned char c = data_[index_];
    if (c == '"') {
      // Copies the last run; a string without escapes is copied only here, in one append.
      out.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
      ++index_;
      // Plain runs are copied unchecked, so the whole decoded text is checked for valid UTF-8
      // once.
      if (!text_encoding::is_valid_utf8(out)) return fail(error(Code::InvalidUnicodeCodePoint));
      // Returns the charge that escapes saved. For `a\nb`, 4 bytes were charged and 3 decoded, so
      // 1 is refunded.
      if (counted) refund(written - out.size());
      return out;
    }
    if (c == '\\') {
      // `out` is empty only at the first escape, because every successful escape appends a byte.
      // The reservation covers the run so far plus the rest as written, so later appends fit
      // without reallocating.
      if (out.empty()) out.reserve(index_ - start + raw_string_length(data_, len_, index_));
      out.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
      ++index_;
      if (auto escaped = parse_escape(out); !escaped) return fail(std::move(escaped.error()));
      start = index_;
    } else {
      // Any other byte that needs attention is a control byte below 0x20. It is consumed so the
      // error's position includes it.
      ++index_;
      return fail(error(Code::ControlCharacterWhileParsingString));
    }
  }
}

Status TextReader::ignore_escape() {
  auto ch = next();
  if (!ch) return std::unexpected(error(Code::EofWhileParsingString));
  switch (*ch) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return {};
    case 'u': {
      auto n = decode_hex_escape();
      if (!n) return std::unexpected(std::move(n.error()));
      return {};
    }
    default: return std::unexpected(error(Code::InvalidEscape));
  }
}

// Scans a string the way parse_str does, but copies nothing, charges no cost and does not check
// UTF-8.
Status TextReader::ignore_str() {
  for (;;) {
    while (index_ < len_ && !needs_attention(data_[index_])) ++index_;
    if (index_ == len_) return std::unexpected(error(Code::EofWhileParsingString));
    unsigned char c = data_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      TARNWICK_JSON_TRY(ignore_escape());
    } else {
      return std::unexpected(error(Code::ControlCharacterWhileParsingString));
    }
  }
}

// Skips a value of any depth with an explicit stack of open brackets, so that hostile nesting
// can neither exhaust the call stack nor count against the nesting budget.
Status TextReader::ignore_value() {
  // `stack` holds the brackets of the outer open containers. `enclosing` holds the container the
  // next value belongs to.
  std::vector<unsigned char> stack;
  std::optional<unsigned char> enclosing;
  for (;;) {
    auto peek_c = parse_whitespace();
    if (!peek_c) return std::unexpected(peek_error(Code::EofWhileParsingValue));
    std::optional<unsigned char> frame;
    switch (*peek_c) {
      case 'n': eat(); TARNWICK_JSON_TRY(parse_ident("ull")); break;
      case 't': eat(); TARNWICK_JSON_TRY(parse_ident("rue")); break;
      case 'f': eat(); TARNWICK_JSON_TRY(parse_ident("alse")); break;
      case '-': eat(); TARNWICK_JSON_TRY(ignore_integer()); break;
      case '"': eat(); TARNWICK_JSON_TRY(ignore_str()); break;
      case '[':
      case '{':
        // Opening a container pushes the current enclosing bracket and records the new one in
        // `frame`. For `[1,{"a":[]}]`, the stack is ['[', '{'] when the innermost `[` opens.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat();
        frame = *peek_c;
        break;
      default:
        if (*peek_c >= '0' && *peek_c <= '9') {
          TARNWICK_JSON_TRY(ignore_integer());
          break;
        }
        return std::unexpected(peek_error(Code::ExpectedSomeValue));
    }

    bool accept_comma;
    unsigned char current;
    if (frame) {
      // A container just opened may close at once, but it may not start with a comma.
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      // A scalar at the top level with no container around it is the whole value.
      return {};
    }

    for (;;) {
      auto c = parse_whitespace();
      if (!c) {
        return std::unexpected(
            peek_error(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject));
      }
      // A comma leaves this loop to read the next element. A `]` or `}` right after it then fails
      // as ExpectedSomeValue or KeyMustBeAString.
      if (*c == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*c == ']' && current == '[') || (*c == '}' && current == '{')) {
        eat();
        // Closing a bracket resumes the container outside it, which must now see a comma or its
        // own close. Closing the outermost one ends the skip.
        if (stack.empty()) return {};
        current = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return std::unexpected(
            peek_error(current == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
      }
      // In a container just opened, any other byte starts its first element.
      break;
    }

    // Inside an object, each member needs a string name and a colon before its value.
    if (current == '{') {
      auto c = parse_whitespace();
      if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
      if (*c != '"') return std::unexpected(peek_error(Code::KeyMustBeAString));
      eat();
      TARNWICK_JSON_TRY(ignore_str());
      c = parse_whitespace();
      if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
      if (*c != ':') return std::unexpected(peek_error(Code::ExpectedColon));
      eat();
    }
    enclosing = current;
  }
}

Status TextReader::charge(std::size_t bytes) {
  // Comparing `bytes` with the room left avoids overflowing `cost_ + bytes`. With limit 100 and
  // cost 90, a charge of 11 fails.
  if (bytes > cost_limit_ - cost_) {
    return std::unexpected(positioned("the data would cost more than " + std::to_string(cost_limit_) + " bytes to read", index_));
  }
  cost_ += bytes;
  return {};
}

// Closes a list whose elements have all been read. A comma followed by `]` reports TrailingComma,
// and any other comma or byte reports TrailingCharacters.
Status TextReader::end_seq() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(Code::EofWhileParsingList));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto d = parse_whitespace();
    if (d && *d == ']') return std::unexpected(peek_error(Code::TrailingComma));
    return std::unexpected(peek_error(Code::TrailingCharacters));
  }
  return std::unexpected(peek_error(Code::TrailingCharacters));
}

Status TextReader::end_map() {
  auto c = parse_whitespace();
  if (!c) return std::unexpected(peek_error(Code::EofWhileParsingObject));
  if (*c == '}') {
    eat();
    return {};
  }
  // Unlike end_seq, this reports any comma as TrailingComma without looking past it.
  if (*c == ',') return std::unexpected(peek_error(Code::TrailingComma));
  return std::unexpected(peek_error(Code::TrailingCharacters));
}

// The error for a value of the wrong kind, naming what stands there (read to its end).
Error TextReader::peek_invalid_type(std::string_view expected) {
  // A scalar is read to its end so the error can name its value; `[` and `{` are not consumed. An
  // error from that read is returned instead.
  Error err;
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (auto st = parse_ident("ull"); !st) return st.error();
      err = invalid_type(Unexpected::null(), expected);
      break;
    case 't':
      eat();
      if (auto st = parse_ident("rue"); !st) return st.error();
      err = invalid_type(Unexpected::of_bool(true), expected);
      break;
    case 'f':
      eat();
      if (auto st = parse_ident("alse"); !st) return st.error();
      err = invalid_type(Unexpected::of_bool(false), expected);
      break;
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return n.error();
      err = invalid_type(n->unexpected(), expected);
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      err = invalid_type(Unexpected::of_str(*s), expected);
      break;
    }
    case '[': err = invalid_type(Unexpected::seq(), expected); break;
    case '{': err = invalid_type(Unexpected::map(), expected); break;
    default: {
      // Yields 0 at the end of input, which falls through to ExpectedSomeValue. A digit is not
      // eaten, because parse_integer(true) reads it as part of the number.
      unsigned char c = peek_or_null();
      if (c >= '0' && c <= '9') {
        auto n = parse_integer(true);
        if (!n) return n.error();
        err = invalid_type(n->unexpected(), expected);
        break;
      }
      return peek_error(Code::ExpectedSomeValue);
    }
  }
  // Positions the error after the value that was read, unless it already carries a position.
  return fix(std::move(err));
}

Error TextReader::positioned(std::string message, std::size_t i) const {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (data_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::move(message), line, column};
}

}  // namespace tarnwick::json::text
