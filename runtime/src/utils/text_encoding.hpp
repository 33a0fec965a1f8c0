// Text encodings as web content names them: the WHATWG labels ("latin1", "utf8", "shift_jis", ...)
// and decoding of bytes in one of those encodings to UTF-8.
//
// Most encodings decode through ICU's converters. A few are decoded here because ICU has no
// converter that behaves as web content expects: "windows-1252" (the encoding every "iso-8859-1",
// "latin1" and "ascii" label names, where ICU's iso-8859-1 is plain Latin-1 and its windows-1252
// leaves five bytes unmapped), "ISO-8859-16" (absent from ICU's data), "x-user-defined" and
// "replacement", plus UTF-8 and UTF-16, whose error handling is fixed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::text_encoding {

struct Encoding {
  // The encoding's WHATWG name, as that standard spells it ("UTF-8", "windows-1252", "Shift_JIS").
  std::string name;
  // The ICU converter that decodes it; empty for the encodings decoded here.
  std::string converter;

  bool operator==(const Encoding&) const = default;
};

// The encoding a label names, after trimming ASCII whitespace and ignoring ASCII letter case;
// nothing for a label no encoding carries.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The UTF-8 encoding (the default where no known charset is named).
const Encoding& utf8();

// The value of the `charset` parameter of a Content-Type value ("text/html; charset=\"latin1\""
// gives "latin1"): the first such parameter, its name in any letter case, its value quoted or not.
// Nothing when there is none or its value is empty, and nothing when the value is not visible
// ASCII or does not begin with a media type ("type/subtype"): such a header names no charset.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The bytes decoded to UTF-8, every invalid or unmapped sequence replaced by U+FFFD. A leading
// byte order mark decides the encoding as browsers do: EF BB BF is UTF-8, FE FF UTF-16BE, FF FE
// UTF-16LE, whatever `encoding` says; the mark itself is dropped.
std::string decode(std::string_view bytes, const Encoding& encoding);

// A body decoded with the charset its Content-Type names; UTF-8 when it names none or one that is
// no known label.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// The bytes read as UTF-8 without a look at a byte order mark: valid text unchanged, each invalid
// sequence (its longest prefix that could have begun a valid one, at least one byte) one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Why the bytes are not well-formed UTF-8, as strict decoders word it: "invalid utf-8 sequence of
// N bytes from index I" or, when the input ends inside a sequence, "incomplete utf-8 byte sequence
// from index I". Nothing when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace tarnwick::text_encoding
