// A DNS stub resolver for one look-up: either one given name server or the system's configuration
// (/etc/resolv.conf), with per-look-up options. Each call builds its own channel and drops it, so
// nothing is cached between calls. The look-up blocks its thread; run it on the blocking pool.
#pragma once

#include "pal/src/dns/message.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pal::dns {

struct ResolverOptions {
  // Absent: the name servers and options of the system configuration.
  std::optional<std::string> server;
  std::uint16_t port = 53;
  std::chrono::milliseconds per_try{5000};
  int attempts = 1;
  // Only with a server: EDNS(0) with a 1232-byte payload, and a second exchange over TCP after a
  // UDP exchange that timed out or was refused. Without TCP retry, a truncated answer is taken as is.
  bool edns = true;
  bool tcp_retry = true;
};

struct LookupFailure {
  enum class Kind { NoRecords, Timeout, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string text;
};

// Whether `text` is an IPv4 or IPv6 address literal; fills `bytes` (4 or 16) and `family`.
bool parse_ip_address(const std::string& text, int& family, unsigned char (&bytes)[16]);

// A name the DNS can carry: labels of 1 to 63 bytes, 253 bytes in all, an optional final dot.
// Returns the fault's text, or nothing for a valid name.
std::optional<std::string> name_error(const std::string& name);

// The reverse-mapping name of an address: d.c.b.a.in-addr.arpa or the nibbles under ip6.arpa.
std::string reverse_name(int family, const unsigned char* bytes);

// Asks for the records of `name` of `type`; returns the answer section. `stop` ends the wait early
// (`Cancelled`). Every wait on the network is bounded by the options' tries and time-outs. When
// `asked_at` is given it gets the instant the first query went out, once its resolver was built.
std::expected<std::vector<AnswerRecord>, LookupFailure> lookup(const ResolverOptions& options, const std::string& name,
                                                                std::uint16_t type, const std::atomic<bool>& stop,
                                                                std::chrono::steady_clock::time_point* asked_at = nullptr);

}  // namespace pal::dns
