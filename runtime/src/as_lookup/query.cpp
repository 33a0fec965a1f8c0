/*
 * Turns an IP address into the AS number that originates it. build_query_name writes the reversed
 * name under the v4 or v6 zone, lookup_asn hands that name to the DnsTxtLookupCall, and
 * map_outcome turns the reply into AS text or an AsLookupError. Only the first record is read. An
 * invalid address is answered inside lookup_asn itself, before any call is made.
 */
#include "runtime/src/as_lookup/query.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <memory>

#include "runtime/src/utils/rpc/status_description.hpp"

namespace tarnwick::as_lookup::query {

// Each kind reads `subject`, and only LookupFailed adds `message`; a value outside the four kinds
// falls out of the switch and gives an empty text.
std::string AsLookupError::display() const {
  switch (kind) {
    case Kind::InvalidIp: return "Invalid IP address: " + subject;
    case Kind::NoRecord: return "No ASN record found for IP: " + subject;
    case Kind::RecordNotParsable: return "Failed to parse ASN from TXT record '" + subject + "'";
    case Kind::LookupFailed: return "AS lookup failed for " + subject + ": " + message;
  }
  return {};
}

std::variant<std::string, AsLookupError> build_query_name(const std::string& address) {
  // inet_pton reads a C string, so text with an embedded NUL would be parsed only up to the NUL;
  // such text is refused as InvalidIp instead.
  if (address.find('\0') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
      return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
             std::to_string(b[0]) + "." + std::string(ASN_ORIGIN_ZONE_V4);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
      static constexpr char digits[] = "0123456789abcdef";
      std::string name;
      for (int i = 15; i >= 0; --i) {
        name += digits[v6.s6_addr[i] & 0xf];
        name += '.';
        name += digits[v6.s6_addr[i] >> 4];
        name += '.';
      }
      return name + std::string(ASN_ORIGIN_ZONE_V6);
    }
  }
  return AsLookupError{AsLookupError::Kind::InvalidIp, address, {}};
}

namespace {

// One code point from UTF-8 at `i` (advancing it); invalid bytes read as U+FFFD, one at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the count of continuation bytes: 0 for ASCII, 1 to 3 for the 110, 1110 and
  // 11110 prefixes, and -1 for a stray continuation or any other byte.
  int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (extra == 0) {
    ++i;
    return c;
  }
  // A sequence cut off by the end of the text, like a bad continuation below, reads as U+FFFD and
  // consumes only the lead byte, so the bytes after it are still read.
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((cc >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::optional<std::string> parse_asn(std::string_view record) {
  // Only the text before the first '|' counts; with no '|' the whole record does.
  std::string_view field = record.substr(0, record.find('|'));
  std::size_t i = 0, start = std::string_view::npos, end = field.size();
  while (i < field.size()) {
    std::size_t at = i;
    bool space = is_white_space(next_code_point(field, i));
    if (start == std::string_view::npos) {
      if (!space) start = at;
    } else if (space) {
      end = at;
      break;
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view token = field.substr(start, end - start);
  // One leading '+' is accepted, and the token goes into the result as written: '+064512' gives
  // 'AS+064512'.
  std::string_view digits = token.starts_with('+') ? token.substr(1) : token;
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs at every digit, so the value is refused before it could overflow 64 bits;
    // anything above 4294967295 gives nothing.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return "AS" + std::string(token);
}

std::string grpc_status_text(int code, std::string_view message) {
  std::string text = "code: '";
  text += utils::rpc::status_code_description(code);
  text += "'";
  if (!message.empty()) text += ", message: " + std::string(message);
  return text;
}

std::variant<std::string, AsLookupError> map_outcome(const std::string& address,
                                                     const procedure::javascript::DnsTxtLookupOutcome& outcome) {
  using O = procedure::javascript::DnsTxtLookupOutcome;
  using K = AsLookupError::Kind;
  // The alternatives are tried in turn, and only Records reaches a record; a record that does not
  // parse becomes the error's subject.
  if (auto* status = std::get_if<O::Status>(&outcome.value)) return AsLookupError{K::LookupFailed, address, status->text};
  if (auto* failed = std::get_if<O::Failed>(&outcome.value)) {
    return AsLookupError{K::LookupFailed, address,
                         "PAL DNS TXT lookup failed with reason: " + std::to_string(failed->reason)};
  }
  if (std::holds_alternative<O::Empty>(outcome.value)) return AsLookupError{K::LookupFailed, address, "Empty PAL response"};
  const auto& records = std::get<O::Records>(outcome.value).records;
  if (records.empty()) return AsLookupError{K::NoRecord, address, {}};
  if (auto asn = parse_asn(records.front())) return *asn;
  return AsLookupError{K::RecordNotParsable, records.front(), {}};
}

void lookup_asn(procedure::javascript::DnsTxtLookupCall* call, std::string address,
                std::chrono::steady_clock::time_point deadline,
                std::function<void(std::variant<std::string, AsLookupError>)> done) {
  auto name = build_query_name(address);
  if (auto* error = std::get_if<AsLookupError>(&name)) {
    done(std::move(*error));
    return;
  }
  // A null call ends at once as LookupFailed, its text shaped like a gRPC status so that it reads
  // the same as a failed call.
  if (!call) {
    done(AsLookupError{AsLookupError::Kind::LookupFailed, address,
                       grpc_status_text(2, "Service was not ready: no Pal channel")});
    return;
  }
  call->lookup(std::get<std::string>(std::move(name)), deadline,
               [address = std::move(address), done = std::move(done)](procedure::javascript::DnsTxtLookupOutcome o) {
                 done(map_outcome(address, o));
               });
}

}  // namespace tarnwick::as_lookup::query
