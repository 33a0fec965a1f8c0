// The path-tracing library's own records: addresses, durations, the settings of a trace and its
// result, with the text forms of addresses and of the protocol and strategy names. The privileged
// service carries them over its pipe in their JSON forms (desktop/vornhelm/src/models/vantrel_json.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// An IPv4 or IPv6 address; for IPv4 only the first four bytes count.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

using MacAddress = std::array<std::uint8_t, 6>;

// Whole seconds and nanoseconds below 1000000000.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

enum class VantrelProtocol { Icmp, Tcp, Udp };
enum class VantrelStrategy { Socket, RecvMsg, Injection };
// The values' names in messages and on the wire, in the order of the values.
inline constexpr std::array<std::string_view, 3> kProtocolNames = {"Icmp", "Tcp", "Udp"};
inline constexpr std::array<std::string_view, 3> kStrategyNames = {"Socket", "RecvMsg", "Injection"};
std::string_view protocol_name(VantrelProtocol p);
std::string_view strategy_name(VantrelStrategy s);
enum class MethodUsed { Payload, Header };
enum class IdentifierMatchState { NotSent, SentNotReceived, Matched, Mismatched };

struct VantrelConfig {
  std::uint32_t nqueries = 0;
  std::uint8_t max_ttl = 0;
  Duration timeout;
  std::optional<VantrelStrategy> strategy;
  std::optional<std::string> interface;
  bool operator==(const VantrelConfig&) const = default;
};

struct NextHop {
  std::string interface;
  IpAddress src_ip;
  MacAddress src_mac{};
  IpAddress dst_ip;
  MacAddress dst_mac{};
  bool is_direct = false;
  bool operator==(const NextHop&) const = default;
};

struct IdentifierMatches {
  IdentifierMatchState payload = IdentifierMatchState::NotSent;
  IdentifierMatchState header = IdentifierMatchState::NotSent;
  bool operator==(const IdentifierMatches&) const = default;
};

struct CorrelationContext {
  std::optional<MethodUsed> method_used;
  IdentifierMatches identifier_matches;
  bool operator==(const CorrelationContext&) const = default;
};

struct Node {
  std::optional<IpAddress> ip_address;
  std::optional<Duration> rtt;
  std::uint8_t ttl = 0;
  std::optional<std::uint16_t> sport;
  std::optional<std::uint16_t> dport;
  std::optional<CorrelationContext> correlation_context;
  bool operator==(const Node&) const = default;
};

struct Path {
  std::vector<Node> nodes;
  std::optional<Duration> rtt;
  bool is_destination_reachable = false;
  bool operator==(const Path&) const = default;
};

struct Vantrel {
  std::optional<NextHop> next_hop;
  std::vector<Path> paths;
  bool is_destination_reachable = false;
  Duration total_time;
  VantrelStrategy strategy = VantrelStrategy::Injection;
  bool operator==(const Vantrel&) const = default;
};

// Text forms: IPv4 dotted decimal, IPv6 in the RFC 5952 form (::ffff:a.b.c.d for mapped addresses);
// MAC as six lower-case two-digit octets joined by colons.
std::string ip_text(const IpAddress& ip);
std::optional<IpAddress> parse_ip(std::string_view text);
std::string mac_text(const MacAddress& mac);
// The failure texts are "Too many components in a MAC address string", "Too few components in a MAC
// address string" and "Invalid component in a MAC address string".
std::expected<MacAddress, std::string> parse_mac(std::string_view text);

}  // namespace vantrel
