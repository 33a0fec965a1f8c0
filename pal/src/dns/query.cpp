/*
 * Runs the forward, reverse and TXT look-ups on top of `lookup`, each turning its LookupFailure
 * kinds into that caller's own error type. A forward look-up goes either through getaddrinfo
 * (system_lookup) or to one server whose options build_resolver makes (server_lookup). Both keep
 * the measured time unrounded and as whole milliseconds. Reverse and TXT look-ups use
 * system_options, so they ask the system's configured servers with one 5-second try. Each look-up
 * except system_lookup passes its `stop` flag down, so a caller can end the wait.
 */
#include "pal/src/dns/query.hpp"

#include "runtime/src/utils/debug_text.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>

namespace pal::dns {
namespace {

// Builds decimal text by prepending the last digit each round, since std::to_string has no
// overload for unsigned __int128; 1234 gives "4", "34", "234", "1234". Zero is caught first
// because the loop would not run and would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Truncates to whole milliseconds by way of seconds and leftover nanoseconds: 2,345,678,901 ns
// gives 2 s and 345,678,901 ns, so 2000 + 345 = 2345 ms.
unsigned __int128 whole_millis(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const auto secs = static_cast<unsigned __int128>(ns / 1'000'000'000);
  const auto nanos = static_cast<unsigned __int128>(ns % 1'000'000'000);
  return secs * 1000 + nanos / 1'000'000;
}

}  // namespace

std::string debug_text(const DnsResponse& response) {
  namespace dbg = tarnwick::debug;
  return dbg::Struct("DnsResponse")
      .field("query_time", u128_text(response.query_time))
      .field("answers", dbg::list_of(response.answers,
                                     [](const DnsAnswer& a) {
                                       return dbg::Struct("ResolveDnsResponseAnswer")
                                           .field("record_type", dbg::str(a.record_type))
                                           .field("ip", dbg::some(dbg::str(a.ip)))
                                           .finish();
                                     }))
      .finish();
}

std::expected<ResolverOptions, ResolveDnsError> build_resolver(const std::string& dns_server, bool no_edns, bool no_tcp,
                                                               std::uint16_t port) {
  unsigned char bytes[16];
  int family = 0;
  if (dns_server == "0.0.0.0" || !parse_ip_address(dns_server, family, bytes))
    return std::unexpected(ResolveDnsError::invalid_server_address(dns_server));
  ResolverOptions options;
  options.server = dns_server;
  options.port = port;
  options.per_try = std::chrono::milliseconds(5000);
  options.attempts = 2;
  options.edns = !no_edns;
  options.tcp_retry = !no_tcp;
  return options;
}

namespace query {

// AF_UNSPEC asks for both families, and the `ipv6` flag filters afterwards. SOCK_STREAM keeps
// getaddrinfo from listing each address once more per socket type. A host with no address of the
// wanted family still succeeds, with an empty answer list.
std::expected<DnsResponse, ResolveDnsError> system_lookup(const std::string& host, std::uint16_t port, bool ipv6) {
  const auto start = std::chrono::steady_clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, so its text replaces gai_strerror's.
    std::string text = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
    return std::unexpected(ResolveDnsError::resolution_error(host, text));
  }
  DnsResponse response;
  // Measured only on success, from before getaddrinfo until it returns.
  response.elapsed = std::chrono::steady_clock::now() - start;
  response.query_time = whole_millis(response.elapsed);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> buf{};
    if (ai->ai_family == AF_INET && !ipv6) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf.data(), buf.size());
      response.answers.push_back({"A", buf.data()});
    } else if (ai->ai_family == AF_INET6 && ipv6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf.data(), buf.size());
      response.answers.push_back({"AAAA", buf.data()});
    }
  }
  // Freed only after every address has been copied out as text into the answers.
  freeaddrinfo(list);
  return response;
}

std::expected<DnsResponse, ResolveDnsError> server_lookup(const ResolverOptions& resolver, const std::string& host,
                                                          bool ipv6, const std::atomic<bool>& stop) {
  // Malformed names are refused before any resolver set-up or network traffic.
  if (auto fault = name_error(host)) return std::unexpected(ResolveDnsError::resolution_error(host, *fault));
  const std::uint16_t type = ipv6 ? kTypeAaaa : kTypeA;
  // The query time starts once the resolver is built, not before: building reads the system's
  // resolver configuration, which is no part of the exchange with the server.
  auto asked_at = std::chrono::steady_clock::now();
  // lookup overwrites asked_at just before its first query goes out; if the channel cannot be set
  // up, the earlier instant stays. Either way, elapsed covers every later try, over UDP and over
  // TCP.
  auto records = lookup(resolver, host, type, stop, &asked_at);
  const auto elapsed = std::chrono::steady_clock::now() - asked_at;
  if (!records) {
    // Cancelled and Other both fall to the default and surface as a resolution error carrying
    // lookup's text.
    switch (records.error().kind) {
      case LookupFailure::Kind::NoRecords: return std::unexpected(ResolveDnsError::no_records_returned(host));
      case LookupFailure::Kind::Timeout: return std::unexpected(ResolveDnsError::timeout());
      default: return std::unexpected(ResolveDnsError::resolution_error(host, records.error().text));
    }
  }
  // Every answer record is kept, but success needs at least one of the asked type. An answer
  // holding a CNAME then an A record gives two answers, "CNAME" and "A", while a CNAME alone is
  // reported as no records returned. A CNAME's name text lands in the ip field.
  bool has_type = false;
  DnsResponse response;
  response.elapsed = elapsed;
  response.query_time = whole_millis(elapsed);
  for (const auto& r : *records) {
    has_type = has_type || r.type == type;
    response.answers.push_back({r.type_name, r.data_text});
  }
  if (!has_type) return std::unexpected(ResolveDnsError::no_records_returned(host));
  return response;
}

}  // namespace query

namespace {

// With no server, the system configuration's servers and flags apply and edns and tcp_retry go
// unused; there is one try of 5 seconds.
ResolverOptions system_options() {
  ResolverOptions options;
  options.per_try = std::chrono::milliseconds(5000);
  options.attempts = 1;
  return options;
}

}  // namespace

namespace reverse_query {

std::expected<std::string, ReverseDnsError> reverse_lookup(const std::string& ip, const std::atomic<bool>& stop) {
  unsigned char bytes[16];
  int family = 0;
  if (!parse_ip_address(ip, family, bytes)) return std::unexpected(ReverseDnsError::invalid_ip_address(ip));
  auto records = lookup(system_options(), reverse_name(family, bytes), kTypePtr, stop);
  if (!records) {
    switch (records.error().kind) {
      case LookupFailure::Kind::NoRecords: return std::unexpected(ReverseDnsError::no_ptr_record(ip));
      case LookupFailure::Kind::Timeout: return std::unexpected(ReverseDnsError::timeout(ip));
      default: return std::unexpected(ReverseDnsError::resolution_error(ip, records.error().text));
    }
  }
  // Only the first PTR record counts. Other record types in the answer are skipped, and an answer
  // with no PTR at all is reported as no PTR record.
  for (const auto& r : *records) {
    if (r.type != kTypePtr) continue;
    std::string name = r.data_text;
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
  }
  return std::unexpected(ReverseDnsError::no_ptr_record(ip));
}

}  // namespace reverse_query

namespace txt_query {

std::expected<std::vector<std::string>, DnsTxtLookupError> txt_lookup(const std::string& hostname,
                                                                       const std::atomic<bool>& stop) {
  if (auto fault = name_error(hostname)) return std::unexpected(DnsTxtLookupError::lookup_error(hostname, *fault));
  auto records = lookup(system_options(), hostname, kTypeTxt, stop);
  if (!records) {
    switch (records.error().kind) {
      case LookupFailure::Kind::NoRecords: return std::unexpected(DnsTxtLookupError::no_records(hostname));
      case LookupFailure::Kind::Timeout: return std::unexpected(DnsTxtLookupError::timeout(hostname));
      default: return std::unexpected(DnsTxtLookupError::lookup_error(hostname, records.error().text));
    }
  }
  // Each TXT record becomes one text, its character strings decoded and joined by txt_record_text.
  // Records of other types are skipped, and if none are left the result is no records.
  std::vector<std::string> texts;
  for (const auto& r : *records)
    if (r.type == kTypeTxt) texts.push_back(txt_record_text(r.txt_strings));
  if (texts.empty()) return std::unexpected(DnsTxtLookupError::no_records(hostname));
  return texts;
}

}  // namespace txt_query

}  // namespace pal::dns
