// Decoding to UTF-8: our own decoders for the encodings ICU does not serve as web content expects,
// ICU's converters for the rest, with every error replaced by U+FFFD.
#include "runtime/src/utils/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwick::text_encoding {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-16 code units to UTF-8; a surrogate without its partner becomes U+FFFD.
class Utf16Sink {
 public:
  explicit Utf16Sink(std::string& out) : out_(out) {}
  void unit(char16_t u) {
    if (lead_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out_, 0x10000 + ((char32_t(lead_) - 0xD800) << 10) + (u - 0xDC00));
        lead_ = 0;
        return;
      }
      append_utf8(out_, kReplacement);
      lead_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      lead_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out_, kReplacement);
    } else {
      append_utf8(out_, u);
    }
  }
  void finish() {
    if (lead_ != 0) append_utf8(out_, kReplacement);
    lead_ = 0;
  }

 private:
  std::string& out_;
  char16_t lead_ = 0;
};

void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  Utf16Sink sink(out);
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    sink.unit(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  sink.finish();
  if (i < bytes.size()) append_utf8(out, kReplacement);  // half a code unit at the end
}

// Bytes 0x80 to 0x9F of windows-1252; the five Windows leaves unassigned map to the C1 controls.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes 0xA0 to 0xFF of ISO-8859-16; below 0xA0 it is ASCII and the C1 controls.
constexpr char16_t kIso8859_16High[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

template <typename Map>
void decode_single_byte(std::string_view bytes, std::string& out, Map map) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out.push_back(ch);
    else
      append_utf8(out, map(b));
  }
}

// ICU reports every unmapped or illegal sequence here; each becomes one U+FFFD (ICU's own
// substitute would be U+001A for some single-byte converters).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *error = U_ZERO_ERROR;
  static const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

void decode_with_icu(std::string_view bytes, const std::string& converter, std::string& out) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(converter.c_str(), &error),
                                                        ucnv_close);
  if (U_FAILURE(error) || !cnv) {
    // Every converter in the label table is in ICU's data; should one be missing, the text is
    // still shown rather than lost.
    out += utf8_lossy(bytes);
    return;
  }
  ucnv_setToUCallBack(cnv.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
  Utf16Sink sink(out);
  std::vector<UChar> buffer(4096);
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  for (;;) {
    UChar* target = buffer.data();
    error = U_ZERO_ERROR;
    ucnv_toUnicode(cnv.get(), &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   /*flush=*/true, &error);
    for (const UChar* p = buffer.data(); p != target; ++p) sink.unit(*p);
    if (error != U_BUFFER_OVERFLOW_ERROR) break;
  }
  sink.finish();
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The UTF-8 sequence at `i`: how many bytes it takes and whether they form a character. An
// ill-formed one takes its longest prefix that could still have begun a character (at least one
// byte), so that the text after it is read again from there.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence scan_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    const unsigned char lo_n = n == 0 ? lo : 0x80;
    const unsigned char hi_n = n == 0 ? hi : 0xBF;
    if (k >= s.size() || byte(k) < lo_n || byte(k) > hi_n) return {k - i, false};
  }
  return {k - i, true};
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = scan_utf8(s, i);
    if (seq.valid)
      out.append(s.substr(i, seq.length));
    else
      append_utf8(out, kReplacement);
    i += seq.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = scan_utf8(s, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::optional<std::string> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sequence seq = scan_utf8(s, i);
    if (!seq.valid) {
      // A sequence cut short by the end of the input is incomplete rather than invalid: more bytes
      // could still have made it a character.
      const auto lead = static_cast<unsigned char>(s[i]);
      if (i + seq.length == s.size() && lead >= 0xC2 && lead <= 0xF4)
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(seq.length) + " bytes from index " + std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

std::string decode(std::string_view bytes, const Encoding& encoding) {
  std::string_view name = encoding.name;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    name = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFE\xFF")) {
    name = "UTF-16BE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFF\xFE")) {
    name = "UTF-16LE";
    bytes.remove_prefix(2);
  }

  std::string out;
  out.reserve(bytes.size());
  if (name == "UTF-8") return utf8_lossy(bytes);
  if (name == "UTF-16LE" || name == "UTF-16BE") {
    decode_utf16(bytes, name == "UTF-16BE", out);
  } else if (name == "windows-1252") {
    decode_single_byte(bytes, out, [](unsigned char b) -> char32_t {
      return b < 0xA0 ? kWindows1252High[b - 0x80] : b;
    });
  } else if (name == "ISO-8859-16") {
    decode_single_byte(bytes, out, [](unsigned char b) -> char32_t {
      return b < 0xA0 ? b : kIso8859_16High[b - 0xA0];
    });
  } else if (name == "x-user-defined") {
    decode_single_byte(bytes, out, [](unsigned char b) -> char32_t { return 0xF780 + b - 0x80; });
  } else if (name == "replacement") {
    if (!bytes.empty()) append_utf8(out, kReplacement);
  } else if (!encoding.converter.empty()) {
    decode_with_icu(bytes, encoding.converter, out);
  } else {
    out = utf8_lossy(bytes);
  }
  return out;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::optional<Encoding> encoding;
  if (auto charset = charset_from_content_type(content_type)) encoding = encoding_for_label(*charset);
  return decode(bytes, encoding ? *encoding : utf8());
}

}  // namespace tarnwick::text_encoding
