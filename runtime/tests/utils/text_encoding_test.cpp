/*
 * encoding_for_label maps a charset label to an encoding with a canonical name, matching without
 * regard to case after trimming ASCII whitespace. decode turns bytes in that encoding into UTF-8,
 * writes U+FFFD for each error and keeps the text after it, and lets a byte order mark override
 * the encoding. charset_from_content_type pulls the charset parameter out of a Content-Type value.
 * decode_body joins the two and falls back to UTF-8 when the charset is absent or names no
 * encoding.
 */
#include "runtime/src/utils/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::text_encoding {
namespace {

TEST(TextEncoding, LabelsNameTheirEncoding) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> name;
  };
  // Tab, line feed, form feed, carriage return and space are trimmed from both ends, but a
  // vertical tab is not, so "utf8\v" fails. Inner spaces are never trimmed. A label such as
  // iso-2022-kr maps to the replacement encoding instead of failing.
  const Case cases[] = {
      // The Latin-1 and ASCII labels all mean windows-1252.
      {"iso-8859-1", "windows-1252"}, {" Latin1\n", "windows-1252"}, {"ASCII", "windows-1252"},
      {"us-ascii", "windows-1252"}, {"\t\f\r ISO_8859-1:1987  ", "windows-1252"}, {"cp819", "windows-1252"},
      {"utf8", "UTF-8"}, {"UTF-8", "UTF-8"}, {"unicode-1-1-utf-8", "UTF-8"},
      {"utf-16", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicodeFFFE", "UTF-16BE"},
      {"sjis", "Shift_JIS"}, {"MS932", "Shift_JIS"}, {"gb2312", "GBK"}, {"GB18030", "gb18030"},
      {"big5-hkscs", "Big5"}, {"ks_c_5601-1987", "EUC-KR"}, {"x-euc-jp", "EUC-JP"},
      {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-kr", "replacement"}, {"hz-gb-2312", "replacement"},
      {"koi8_r", "KOI8-R"}, {"koi8-ru", "KOI8-U"}, {"tis-620", "windows-874"},
      {"iso-8859-9", "windows-1254"}, {"latin5", "windows-1254"}, {"iso-8859-8-i", "ISO-8859-8-I"},
      {"visual", "ISO-8859-8"}, {"l9", "ISO-8859-15"}, {"iso-8859-16", "ISO-8859-16"},
      {"x-mac-ukrainian", "x-mac-cyrillic"}, {"mac", "macintosh"}, {"866", "IBM866"},
      {"x-user-defined", "x-user-defined"},
      // Not labels: unknown names, near misses, whitespace that is not ASCII whitespace.
      {"", std::nullopt}, {"   ", std::nullopt}, {"utf-7", std::nullopt}, {"latin-1", std::nullopt},
      {"iso-8859-1x", std::nullopt}, {"utf8\v", std::nullopt}, {"utf 8", std::nullopt},
      {"iso-8859-11 latin1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto encoding = encoding_for_label(c.label);
    if (!c.name) {
      EXPECT_FALSE(encoding) << c.label << " gave " << encoding->name;
    } else {
      ASSERT_TRUE(encoding) << c.label;
      EXPECT_EQ(encoding->name, *c.name) << c.label;
    }
  }
}

TEST(TextEncoding, EveryEncodingDecodesAscii) {
  // One label of each encoding: each must reach a working decoder (an ICU converter missing from
  // the data would show here as a fall-back).
  for (std::string_view label :
       {"utf-8", "ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
        "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15",
        "iso-8859-16", "koi8-r", "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251",
        "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257",
        "windows-1258", "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis",
        "euc-kr", "x-user-defined"}) {
    const auto encoding = encoding_for_label(label);
    ASSERT_TRUE(encoding) << label;
    // The sample has no byte above 0x7F and no escape, so each listed decoder must return it
    // unchanged. UTF-16 and replacement are left out of the list because neither returns ASCII
    // bytes as they are.
    EXPECT_EQ(decode("Plain text 0-9.", *encoding), "Plain text 0-9.") << label;
  }
}

TEST(TextEncoding, DecodesEachFamily) {
  struct Case {
    std::string_view label;
    std::string_view bytes;
    std::string_view utf8;
  };
  // A UTF-16LE surrogate pair becomes one four-byte UTF-8 character, while a lone high surrogate
  // or an odd trailing byte becomes U+FFFD. A truncated UTF-8 sequence yields one U+FFFD, but an
  // encoded surrogate yields one per byte. The replacement encoding turns any non-empty input into
  // a single U+FFFD and empty input into empty output.
  const Case cases[] = {
      {"iso-8859-1", "caf\xe9", "caf\u00e9"},
      // The bytes Windows leaves unassigned are the C1 controls, not errors.
      {"latin1", "\x80\x81\x8d\x9f\xff", "\u20ac\u0081\u008d\u0178\u00ff"},
      {"iso-8859-2", "\xb1\xe6", "\u0105\u0107"},
      {"iso-8859-16", "\xa4\xaa\xfe", "\u20ac\u0218\u021b"},
      {"koi8-r", "\xc1\xc2", "\u0430\u0431"},
      {"windows-1251", "\xcf\xf0\xe8", "\u041f\u0440\u0438"},
      {"ibm866", "\x80", "\u0410"},
      {"macintosh", "\x8e", "\u00e9"},
      {"shift_jis", "\x82\xa0", "\u3042"},
      {"euc-jp", "\xa4\xa2", "\u3042"},
      {"iso-2022-jp", "\x1b$B$\"\x1b(B!", "\u3042!"},
      {"gbk", "\xc4\xe3", "\u4f60"},
      {"gb18030", "\x81\x30\x81\x30", "\u0080"},
      {"big5", "\xa4\x40", "\u4e00"},
      {"euc-kr", "\xb0\xa1", "\uac00"},
      {"utf-16le", std::string_view("a\0\x3d\xd8\x00\xde", 6), "a\U0001f600"},
      {"utf-16be", std::string_view("\0a", 2), "a"},
      {"x-user-defined", "a\x80\xff", "a\uf780\uf7ff"},
      {"replacement", "<script>", "\ufffd"},
      {"replacement", "", ""},
      // Errors become U+FFFD and the text after them is kept.
      {"utf-8", "a\xff" "b\xe2\x82" "c\xed\xa0\x80", "a\ufffd" "b\ufffd" "c\ufffd\ufffd\ufffd"},
      {"utf-8", "\xf0\x9f\x98", "\ufffd"},
      {"utf-16le", std::string_view("\x00\xd8" "a\0", 4), "\ufffd" "a"},
      {"utf-16le", std::string_view("a\0b", 3), "a\ufffd"},
      {"shift_jis", "a\x82", "a\ufffd"},
      {"euc-kr", "\xb0 a", "\ufffd a"},
      // A byte order mark overrides the named encoding and is dropped.
      {"latin1", "\xef\xbb\xbf" "caf\xc3\xa9", "caf\u00e9"},
      {"latin1", std::string_view("\xff\xfe" "a\0", 4), "a"},
      {"utf-16le", std::string_view("\xfe\xff\0a", 4), "a"},
      {"replacement", "\xef\xbb\xbf", ""},
  };
  for (const Case& c : cases) {
    const auto encoding = encoding_for_label(c.label);
    ASSERT_TRUE(encoding) << c.label;
    // PrintToString shows the input escaped, so a failure names the exact byte sequence.
    EXPECT_EQ(decode(c.bytes, *encoding), c.utf8) << c.label << " " << ::testing::PrintToString(c.bytes);
  }
}

// A text is valid UTF-8 exactly when the lossy decoder returns it unchanged, so both checks must
// agree on each case. Overlong forms, encoded surrogates, code points above U+10FFFF, truncated
// sequences and stray continuation bytes are all invalid.
TEST(TextEncoding, Utf8ValidityMatchesTheLossyDecoder) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true}, {"plain", true}, {"caf\xc3\xa9 \xf0\x9f\x98\x80", true}, {"\xef\xbf\xbf", true},
      {"\xf4\x8f\xbf\xbf", true}, {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xf5\x80\x80\x80", false}, {"\xc3", false}, {"a\x80", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(bytes), valid) << ::testing::PrintToString(bytes);
    EXPECT_EQ(utf8_lossy(bytes) == bytes, valid) << ::testing::PrintToString(bytes);
  }
}

TEST(TextEncoding, ReadsTheCharsetParameter) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string_view> charset;
  };
  // The parameter name matches in any case, and the first charset wins. A quoted value loses its
  // quotes and backslash escapes, and an empty value gives no charset. A parameter without an
  // equals sign is skipped. A malformed type or subtype, or any byte outside visible ASCII, means
  // no charset at all.
  const Case cases[] = {
      {"text/plain; charset=iso-8859-1", "iso-8859-1"},
      {"text/plain;CharSet=\"UTF-8\"", "UTF-8"},
      {"text/plain; format=flowed; charset=latin1 ", "latin1"},
      {"text/plain; charset=\"a;\\\"b\"; x=1", "a;\"b"},
      {"text/plain; charset=latin1; charset=utf-8", "latin1"},
      {"text/plain; flag; charset=koi8-r", "koi8-r"},
      {"text/plain", std::nullopt},
      {"text/plain; charset=", std::nullopt},
      {"text/plain; charset=\"\"", std::nullopt},
      {"text/plain; xcharset=latin1", std::nullopt},
      {" Text/HTML ;charset=latin1", "latin1"},
      // A header that is not a media type, or not visible ASCII, names no charset.
      {"charset=latin1", std::nullopt},
      {"text; charset=latin1", std::nullopt},
      {"text/; charset=latin1", std::nullopt},
      {"text/pl ain; charset=latin1", std::nullopt},
      {"text/plain; charset=latin1; title=caf\xc3\xa9", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(charset_from_content_type(c.content_type), c.charset) << c.content_type;
}

TEST(TextEncoding, BodiesUseTheirCharsetElseUtf8) {
  // With iso-8859-1 the byte 0xE9 decodes to é. Without a charset it is read as UTF-8, where it is
  // an error and becomes U+FFFD.
  EXPECT_EQ(decode_body("caf\xe9", "text/plain; charset=iso-8859-1"), "caf\u00e9");
  EXPECT_EQ(decode_body("caf\xe9", "text/plain"), "caf\ufffd");
  EXPECT_EQ(decode_body("caf\xe9", ""), "caf\ufffd");
  // A charset that names no encoding falls back to UTF-8 instead of failing.
  EXPECT_EQ(decode_body("caf\xc3\xa9", "application/json; charset=no-such-thing"), "caf\u00e9");
  EXPECT_EQ(decode_body("\x82\xa0", "text/html; charset=\"Shift_JIS\""), "\u3042");
}

}  // namespace
}  // namespace tarnwick::text_encoding
