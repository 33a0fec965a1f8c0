// The label table: every label web content may use for an encoding, and the decoder behind it.
#include "runtime/src/utils/text_encoding.hpp"

#include <algorithm>

namespace tarnwick::text_encoding {

namespace {

// One row per encoding: the name and converter handed out in an Encoding, and the labels that
// select it.
struct Entry {
  std::string_view name;
  std::string_view converter;  // ICU's converter name; empty where decoding is our own
  std::string_view labels;     // blank-separated, lower case
};

// encoding_for_label scans rows in order and returns the first whose labels hold the wanted one;
// rows with an empty converter are decoded by decode's own branches rather than by ICU.
constexpr Entry kEncodings[] = {
    {"UTF-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    // The same bytes as ISO-8859-8; only the display direction differs, which decoding ignores.
    {"ISO-8859-8-I", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "", "iso-8859-16"},
    {"KOI8-R", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "macintosh", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "windows-874-2000",
     "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "ibm-5346_P100-1998", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "ibm-5347_P100-1998", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "ibm-5349_P100-1998", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "ibm-5350_P100-1998",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "ibm-9447_P100-2002", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "ibm-9448_X100-2005", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "ibm-9449_P100-2002", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "ibm-5354_P100-1998", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic", "x-mac-cyrillic x-mac-ukrainian"},
    // Web content's GBK is decoded as its superset gb18030.
    {"GBK", "gb18030",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "gb18030", "gb18030"},
    // Web content's Big5 is Big5 with the Hong Kong extensions.
    {"Big5", "ibm-1375_P100-2008", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "ISO_2022,locale=ja,version=0", "csiso2022jp iso-2022-jp"},
    {"Shift_JIS", "windows-31j",
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    // Web content's EUC-KR is Microsoft's extension of it.
    {"EUC-KR", "windows-949-2000",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    // Encodings that can smuggle markup past filters decode to a single U+FFFD.
    {"replacement", "",
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"UTF-16BE", "", "unicodefffe utf-16be"},
    {"UTF-16LE", "",
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
};

// Space, tab, line feed, form feed and carriage return only; vertical tab and non-ASCII spaces are
// not trimmed.
bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only A-Z are mapped, so non-ASCII bytes pass unchanged and can never match the ASCII table.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks the space-separated list one label at a time, lower-casing only `wanted` because the
// table's labels are already lower case; "UTF8" matches "utf8", but a part of a label never
// matches.
bool has_label(std::string_view labels, std::string_view wanted) {
  while (!labels.empty()) {
    const std::size_t end = labels.find(' ');
    const std::string_view label = labels.substr(0, end);
    if (label.size() == wanted.size()) {
      bool same = true;
      for (std::size_t i = 0; same && i < label.size(); ++i) same = label[i] == ascii_lower(wanted[i]);
      if (same) return true;
    }
    // The last label has no trailing space; stop after comparing it.
    if (end == std::string_view::npos) break;
    labels.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// Example: " Latin1\t" trims to "Latin1", which matches "latin1" in the windows-1252 row and gives
// {"windows-1252", ""}; a label of only whitespace is empty after trimming and names nothing.
std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  for (const Entry& e : kEncodings)
    if (has_label(e.labels, label)) return Encoding{std::string(e.name), std::string(e.converter)};
  return std::nullopt;
}

const Encoding& utf8() {
  // Built once on first call and returned by reference, so every caller shares one object.
  static const Encoding encoding{"UTF-8", ""};
  return encoding;
}

// Walks the parameters after the first ';' left to right; the first one named "charset" in any
// case decides, and an empty value there gives nothing instead of a later charset parameter.
std::optional<std::string> charset_from_content_type(std::string_view value) {
  // The media type itself comes before the first ";" and holds no parameter.
  std::size_t i = value.find(';');
  // i is npos or at the end once the last parameter has been read, which ends the walk.
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && is_ascii_whitespace(value[i])) ++i;
    const std::size_t name_start = i;
    while (i < value.size() && value[i] != ';' && value[i] != '=') ++i;
    const std::string_view name = value.substr(name_start, i - name_start);
    // Example: in "text/html; foo; charset=utf-8", "foo" meets ';' and is skipped, and the loop
    // steps past that ';' to charset.
    if (i >= value.size() || value[i] == ';') continue;  // a parameter without a value
    ++i;  // past '='
    std::string parameter;
    // A ';' inside the quotes belongs to the value: charset="a;b" gives a;b.
    if (i < value.size() && value[i] == '"') {
      // A quoted string: a backslash takes the next character literally; what follows the closing
      // quote up to the next ";" is ignored.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        // A backslash that is the last character is kept as itself.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parameter.push_back(value[i]);
      }
      // npos when no ';' follows, which ends the loop after this parameter.
      i = value.find(';', i);
    } else {
      // The value runs to the next ';' or the end, with trailing whitespace trimmed but leading
      // whitespace kept ("charset= utf-8 " gives " utf-8"), which encoding_for_label trims later.
      const std::size_t end = std::min(value.find(';', i), value.size());
      std::string_view raw = value.substr(i, end - i);
      while (!raw.empty() && is_ascii_whitespace(raw.back())) raw.remove_suffix(1);
      parameter.assign(raw);
      i = end;
    }
    // "charset" holds no space, so has_label compares it as one label against the lower-cased
    // name: "Charset" and "CHARSET" both match.
    if (has_label("charset", name)) {
      if (parameter.empty()) return std::nullopt;
      return parameter;
    }
  }
  // No parameter named charset, or no ';' at all.
  return std::nullopt;
}

}  // namespace tarnwick::text_encoding
