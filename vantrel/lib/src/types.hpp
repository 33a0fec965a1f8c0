// What a probe and a reply carry: the identifiers that tie a reply to the probe it answers, the
// probe itself as built and sent, and a reply as read off the link.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

// Every time of a trace is an instant of the monotonic clock.
using Instant = std::chrono::steady_clock::time_point;

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// The correlation key as written after the payload's 0x42 marker.
struct PayloadIdentifier {
  std::uint16_t identifier = 0;
  bool operator==(const PayloadIdentifier&) const = default;
};

// The header fields a router quotes back, one kind per protocol.
struct IcmpHeaderIdentifier {
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  bool operator==(const IcmpHeaderIdentifier&) const = default;
};
struct TcpHeaderIdentifier {
  std::uint32_t seq = 0;
  std::uint16_t checksum = 0;
  bool operator==(const TcpHeaderIdentifier&) const = default;
};
// The sequence number without its checksum; no probe or reply here carries it, correlation knows it.
struct TcpDerivedHeaderIdentifier {
  std::uint32_t seq = 0;
  bool operator==(const TcpDerivedHeaderIdentifier&) const = default;
};
struct UdpHeaderIdentifier {
  std::uint16_t checksum = 0;
  bool operator==(const UdpHeaderIdentifier&) const = default;
};
using HeaderIdentifier =
    std::variant<IcmpHeaderIdentifier, TcpHeaderIdentifier, TcpDerivedHeaderIdentifier, UdpHeaderIdentifier>;

struct VantrelIdentifiers {
  std::optional<PayloadIdentifier> payload;
  std::optional<HeaderIdentifier> header;
  bool operator==(const VantrelIdentifiers&) const = default;
};

// One probe of a trace: the transport message as it follows the IP header on the wire, where it goes,
// what marks it, and once sent, when it left.
struct Probe {
  std::vector<std::uint8_t> bytes;
  std::optional<Instant> sent_at;
  SocketAddress source;
  SocketAddress destination;
  VantrelIdentifiers identifiers;
  std::uint32_t query_index = 0;
  VantrelProtocol protocol = VantrelProtocol::Icmp;
  std::uint8_t ttl = 0;
};

// What one ICMP or ICMPv6 message read off the link says about the probe that caused it.
struct ReplyFrame {
  SocketAddress src;  // the IP packet's source, port 0: the target or the reporting router
  SocketAddress dst;  // its destination, port 0
  VantrelIdentifiers identifiers;
  // An echo reply (ICMP 0, ICMPv6 129) rather than an error quoting a probe: its identifiers are
  // the echo header and payload the target copied back.
  bool echo_reply = false;
  bool operator==(const ReplyFrame&) const = default;
};

// A reply as the receive phase records it; received_at is when it was processed.
struct ReceivedPacket {
  Instant received_at;
  SocketAddress src;
  SocketAddress dst;
  VantrelIdentifiers identifiers;
};

// Debug forms for log fields: `PayloadIdentifier { identifier: 258 }`, `Icmp { id: 1, seq: 5 }`,
// `VantrelIdentifiers { payload: Some(...), header: None }`, `192.0.2.1:0` / `[2001:db8::1]:0`.
std::string debug_text(const PayloadIdentifier& p);
std::string debug_text(const HeaderIdentifier& h);
std::string debug_text(const VantrelIdentifiers& ids);
std::string socket_address_text(const SocketAddress& a);
// Builders of addresses from their bytes.
IpAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
IpAddress ipv4_from_bytes(const std::uint8_t* four);
IpAddress ipv6_from_bytes(const std::uint8_t* sixteen);

}  // namespace vantrel
