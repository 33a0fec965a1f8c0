// Forward look-ups: through the operating system's resolver, or by asking one given server.
#pragma once

#include "pal/src/dns/dns_error.hpp"
#include "pal/src/dns/resolver.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace pal::dns {

struct DnsAnswer {
  std::string record_type;
  std::string ip;
};

struct DnsResponse {
  unsigned __int128 query_time = 0;  // milliseconds
  std::chrono::nanoseconds elapsed{0};  // the same measurement, unrounded
  std::vector<DnsAnswer> answers;
};

std::string debug_text(const DnsResponse& response);

// Builds the one-server resolver of a forward look-up. "0.0.0.0" and texts that are no address are
// refused.
std::expected<ResolverOptions, ResolveDnsError> build_resolver(const std::string& dns_server, bool no_edns, bool no_tcp,
                                                               std::uint16_t port);

namespace query {

// The operating system's look-up (getaddrinfo) in one blocking call, its duration measured; answers
// of the requested family only, in the order returned, duplicates kept.
std::expected<DnsResponse, ResolveDnsError> system_lookup(const std::string& host, std::uint16_t port, bool ipv6);

// Asks the resolver for the A (or AAAA) records of `host`; blocks. Every record of the answer is
// reported with its own type, in order.
std::expected<DnsResponse, ResolveDnsError> server_lookup(const ResolverOptions& resolver, const std::string& host,
                                                          bool ipv6, const std::atomic<bool>& stop);

}  // namespace query

namespace reverse_query {
// PTR look-up of an address through the system configuration; the name without its trailing dots.
std::expected<std::string, ReverseDnsError> reverse_lookup(const std::string& ip, const std::atomic<bool>& stop);
}  // namespace reverse_query

namespace txt_query {
// TXT look-up through the system configuration; one text per TXT record, in order.
std::expected<std::vector<std::string>, DnsTxtLookupError> txt_lookup(const std::string& hostname,
                                                                       const std::atomic<bool>& stop);
}  // namespace txt_query

}  // namespace pal::dns
