/*
 * Decodes the answer section of a DNS message in wire format. parse_answers skips the header and
 * the question section, then turns each answer record into its type, its mnemonic and a text form
 * of its data, and also keeps TXT strings separately. Reader does every bounds-checked read and
 * follows compression pointers across the whole message. txt_record_text joins TXT strings and
 * repairs bad UTF-8.
 */
#include "pal/src/dns/message.hpp"

#include <arpa/inet.h>

#include <array>

namespace pal::dns {
namespace {

constexpr std::size_t max_name_octets = 255;

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> m) : m_(m) {}

  // Big-endian: bytes 0x01 0x02 give 258. Returns false when fewer than two bytes remain at at.
  bool u16(std::size_t at, std::uint16_t& out) const {
    if (at + 2 > m_.size()) return false;
    out = static_cast<std::uint16_t>((m_[at] << 8) | m_[at + 1]);
    return true;
  }

  // Reads the (possibly compressed) name at `at`; `next` is where the name ends in place. A name
  // whose wire form passes 255 octets, counted across its jumps, is no name: a reply could otherwise
  // spell out a name of kilobytes for each of its records.
  bool name(std::size_t at, std::string& out, std::size_t& next) const {
    out.clear();
    bool jumped = false;
    int hops = 0;
    std::size_t wire_length = 1;  // the root label's zero
    for (;;) {
      if (at >= m_.size()) return false;
      const unsigned len = m_[at];
      // Top bits 11 mark a pointer whose low 14 bits are an offset in the message; more than 64
      // jumps is treated as a loop and refused.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= m_.size() || ++hops > 64) return false;
        // Only the first jump decides where the name ends in place: two bytes past that pointer.
        if (!jumped) next = at + 2;
        jumped = true;
        at = ((len & 0x3F) << 8) | m_[at + 1];
        continue;
      }
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        if (!jumped) next = at + 1;
        if (out.empty()) out = ".";
        return true;
      }
      if (at + 1 + len > m_.size()) return false;
      wire_length += 1 + len;
      if (wire_length > max_name_octets) return false;
      out.append(reinterpret_cast<const char*>(m_.data() + at + 1), len);
      // Labels are copied byte for byte and each ends with a dot: bytes 1 'a' 2 'b' 'c' 0 give
      // "a.bc." with a wire length of 6.
      out += '.';
      at += 1 + len;
    }
  }

  std::span<const unsigned char> bytes(std::size_t at, std::size_t n) const { return m_.subspan(at, n); }
  std::size_t size() const { return m_.size(); }

 private:
  std::span<const unsigned char> m_;
};

// The buffer starts zeroed and is large enough for IPv6 text, so a failed inet_ntop leaves an
// empty string.
std::string address_text(int family, const unsigned char* bytes) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  inet_ntop(family, bytes, buf.data(), buf.size());
  return buf.data();
}

std::string hex(std::span<const unsigned char> data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string quoted(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    if (!out.empty()) out += ' ';
    out += '"' + s + '"';
  }
  return out;
}

}  // namespace

std::string type_mnemonic(std::uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 39: return "DNAME";
    case 64: return "SVCB";
    case 65: return "HTTPS";
    // Unlisted types keep their number, so 99 gives "TYPE99".
    default: return "TYPE" + std::to_string(type);
  }
}

std::expected<std::vector<AnswerRecord>, std::string> parse_answers(std::span<const unsigned char> message) {
  const Reader r(message);
  std::uint16_t qdcount = 0, ancount = 0;
  if (!r.u16(4, qdcount) || !r.u16(6, ancount)) return std::unexpected("DNS message shorter than its header");
  // The fixed header is 12 bytes, and each question is a name followed by 4 bytes of type and
  // class.
  std::size_t at = 12;
  std::string name;
  for (unsigned i = 0; i < qdcount; ++i) {
    if (!r.name(at, name, at) || at + 4 > r.size()) return std::unexpected("malformed question section");
    at += 4;
  }
  std::vector<AnswerRecord> records;
  for (unsigned i = 0; i < ancount; ++i) {
    std::uint16_t type = 0, rdlength = 0;
    // After the owner name come type, class, TTL and data length (2+2+4+2 bytes); class and TTL
    // are not read, and the data starts 10 bytes past the name.
    if (!r.name(at, name, at) || !r.u16(at, type) || !r.u16(at + 8, rdlength))
      return std::unexpected("malformed answer record");
    const std::size_t rdata = at + 10;
    if (rdata + rdlength > r.size()) return std::unexpected("answer record data cut short");
    at = rdata + rdlength;

    AnswerRecord rec;
    rec.type = type;
    rec.type_name = type_mnemonic(type);
    const auto data = r.bytes(rdata, rdlength);
    std::size_t end = 0;
    switch (type) {
      case 1:
        if (rdlength != 4) return std::unexpected("A record of wrong length");
        rec.data_text = address_text(AF_INET, data.data());
        break;
      case 28:
        if (rdlength != 16) return std::unexpected("AAAA record of wrong length");
        rec.data_text = address_text(AF_INET6, data.data());
        break;
      // NS, CNAME, PTR and DNAME hold one name, read against the whole message so compression
      // pointers resolve.
      case 2: case 5: case 12: case 39:
        if (!r.name(rdata, rec.data_text, end)) return std::unexpected("malformed name in record data");
        break;
      case 15: {
        std::uint16_t pref = 0;
        std::string exchange;
        if (!r.u16(rdata, pref) || !r.name(rdata + 2, exchange, end)) return std::unexpected("malformed MX record");
        rec.data_text = std::to_string(pref) + " " + exchange;
        break;
      }
      case 16: {
        std::size_t p = 0;
        // TXT data is a run of length-prefixed strings: 2 'h' 'i' 0 gives "hi" and "", shown as
        // "hi" "".
        while (p < data.size()) {
          const std::size_t len = data[p];
          if (p + 1 + len > data.size()) return std::unexpected("TXT character string cut short");
          rec.txt_strings.emplace_back(reinterpret_cast<const char*>(data.data() + p + 1), len);
          p += 1 + len;
        }
        rec.data_text = quoted(rec.txt_strings);
        break;
      }
      default:
        rec.data_text = hex(data);
        break;
    }
    records.push_back(std::move(rec));
  }
  return records;
}

namespace {

// Decodes one UTF-8 string, replacing each maximal ill-formed subsequence with U+FFFD.
void append_decoded(std::string& out, std::string_view s) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Sorts lead bytes by how many continuation bytes they need. For E0, ED, F0 and F4 the first
    // continuation byte's range is narrowed to exclude overlong forms, surrogates and values past
    // U+10FFFF. C0, C1 and F5 to FF are never leads.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else {
      // A byte that cannot start a sequence, including a stray continuation byte, becomes one
      // replacement.
      out += replacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= s.size()) break;
      const auto c = static_cast<unsigned char>(s[i + j]);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
    } else {
      out += replacement;
    }
    // After a bad sequence, one replacement covers the lead and the continuation bytes accepted so
    // far, and decoding resumes at the offending byte: E2 82 41 gives U+FFFD followed by A.
    i += j == need + 1 ? need + 1 : j;
  }
}

}  // namespace

// Each string is decoded on its own and the results are joined with no separator, so a sequence
// split across strings is not rejoined: the strings C3 and A9 give two replacements.
std::string txt_record_text(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) append_decoded(out, s);
  return out;
}

}  // namespace pal::dns
