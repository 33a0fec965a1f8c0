/*
 * Turns the host text of a URL into its serialised form. parse_host picks one of three paths:
 * bracketed text goes through parse_ipv6 and serialize_ipv6, and opaque hosts are checked for
 * forbidden bytes and have non-printable bytes percent-encoded. Other hosts are percent-decoded,
 * mapped to ASCII with ICU's UTS 46 processing and checked for forbidden domain bytes; when the
 * last label is a number, the whole host is reparsed as IPv4 and written as four dotted decimals.
 */
#include "pal/src/url/host.hpp"

#include <unicode/uidna.h>

#include <vector>

namespace pal::url {
namespace {

// Callers use the -1 to reject non-digits and compare the value with the radix to reject digits
// too large for decimal or octal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_byte(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool is_forbidden_domain_byte(unsigned char c) {
  // Domains also forbid every C0 control, '%' and DEL, on top of the host set.
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Absent when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // "0x1F" is read in base 16, "017" in base 8 as 15, and a bare "0x" or "0" prefix with nothing
  // after it reads as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping to 2^40 - 1 keeps the value above every later limit (at most 2^32), so a huge part
    // is still rejected instead of wrapping.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // stays "too large" without overflowing
  }
  return value;
}

// Every dot ends a part, so "a..b" gives "a", "", "b", and a trailing dot leaves an empty last
// part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Whether a domain's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; empty text, which splits
  // into one empty part, does not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  // A non-decimal last label counts only as a valid 0x hex number such as "0x1F"; "foo.0x" counts
  // as well, since "0x" reads as 0.
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, ParseError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(ParseError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(ParseError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(ParseError::InvalidIpv4Address);
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(ParseError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

std::expected<std::string, ParseError> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once and shared by later calls; if opening fails, idna is null and every call reports
  // an IDNA error.
  static UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (!idna) return std::unexpected(ParseError::IdnaError);
  // Output room sized from the input; a result that does not fit sets a failing status, reported
  // as an IDNA error.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // Lengths and hyphen positions are only checked by the strict form of the rules.
  const uint32_t lenient = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A failing status, or any error bit outside the lenient set, rejects the domain.
  if (U_FAILURE(status) || (info.errors & ~lenient) != 0) return std::unexpected(ParseError::IdnaError);
  out.resize(static_cast<std::size_t>(n));
  // An empty result is rejected too.
  if (out.empty()) return std::unexpected(ParseError::IdnaError);
  return out;
}

}  // namespace

// A '%' not followed by two hex digits is copied as is, so "%41b" gives "Ab" and "%4" stays "%4".
std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() + 0 && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Reads up to eight 16-bit pieces. compress records the piece index where "::" stood, and the
// pieces read after it are moved to the end once reading stops; a dotted IPv4 tail fills two
// pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading ':' must begin "::", which starts the compressed run after piece 0.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece; a fifth digit then fails as an unexpected character.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // Steps back over the digits just read, since they are the first IPv4 number; that tail
      // needs two free pieces, so piece may be at most 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!(at(p) >= '0' && at(p) <= '9')) return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        a[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ':' that ends the input fails.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end: "1::2" puts 1 in piece 0 and 2 in piece 2 with
    // compress 2, and the swap moves 2 to piece 7, giving 1, six zeros, 2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The longest run of two or more zero pieces (the first of equal runs) is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Set after writing the colons so the rest of the zero run is skipped; [1,0,0,0,0,0,0,2] is
  // written "1::2".
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const unsigned v = a[static_cast<std::size_t>(i)];
    std::string piece;
    for (int shift = 12; shift >= 0; shift -= 4)
      if (!piece.empty() || ((v >> shift) & 15) != 0 || shift == 0) piece += digits[(v >> shift) & 15];
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

std::expected<std::string, ParseError> parse_host(std::string_view input, bool is_opaque) {
  // Bracketed text is parsed as IPv6 and written back in compressed form inside brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(ParseError::InvalidIpv6Address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(ParseError::InvalidIpv6Address);
    return "[" + serialize_ipv6(*v6) + "]";
  }
  if (is_opaque) {
    std::string out;
    for (char c : input) {
      const auto b = static_cast<unsigned char>(c);
      if (is_forbidden_host_byte(b)) return std::unexpected(ParseError::InvalidDomainCharacter);
      // Forbidden bytes have already failed; bytes outside printable ASCII are encoded with
      // upper-case hex.
      if (b < 0x20 || b > 0x7E) {
        static constexpr char hexd[] = "0123456789ABCDEF";
        out += '%';
        out += hexd[b >> 4];
        out += hexd[b & 15];
      } else {
        out += c;
      }
    }
    return out;
  }
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected(ParseError::InvalidDomainCharacter);
  // A domain whose last label is a number is returned in IPv4 form, and fails if that form is
  // invalid.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace pal::url
