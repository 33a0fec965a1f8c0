/*
 * Turns an ICMP or ICMPv6 message into the identifiers of the probe it answers. An echo reply is
 * read in place. An error message's quoted IP packet is cut down to its transport bytes by
 * ipv4_payload or ipv6_payload, and quoted_transport_identifiers then picks the header and payload
 * fields by the quoted protocol number. Other message types give nothing. An error message too
 * short to hold 8 header bytes, or its quoted IP header, is the only failure.
 */
#include "vantrel/lib/src/packet/reply_identifiers.hpp"

#include <algorithm>

#include "vantrel/lib/src/packet/checksum.hpp"
#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/packet/probes.hpp"

namespace vantrel {

namespace {

using packet::get_u16;
using packet::get_u32;
using Bytes = std::span<const std::uint8_t>;

// The key after the marker at `at`, when the message reaches that far.
std::optional<PayloadIdentifier> payload_key_at(Bytes m, std::size_t at) {
  // A missing or different marker byte gives no payload key rather than a failure.
  if (m.size() < at + 3 || m[at] != kPayloadMarker) return std::nullopt;
  return PayloadIdentifier{get_u16(&m[at + 1])};
}

// An echo message's own identifiers: id and seq in bytes 4-7, the key behind the marker at 8.
VantrelIdentifiers echo_identifiers(Bytes m) {
  VantrelIdentifiers ids;
  // Header and payload are judged apart: a 9-byte message gets a header but no key, which needs 11
  // bytes.
  if (m.size() >= 8) ids.header = IcmpHeaderIdentifier{get_u16(&m[4]), get_u16(&m[6])};
  ids.payload = payload_key_at(m, 8);
  return ids;
}

// An error message: the quoted packet behind its 8 header bytes, read by `quoted` once it has at
// least `minimum` bytes.
template <class ReadQuoted>
ProcessResult read_error_message(Bytes m, std::size_t minimum, VantrelError::Kind too_short, ReadQuoted&& quoted) {
  if (m.size() < 8) return std::unexpected(StrategyError::operational(VantrelError::of(VantrelError::Kind::IcmpParseError)));
  const Bytes q = m.subspan(8);
  // The quoted packet must hold a whole IP header (20 or 40 bytes) before `quoted` indexes its
  // protocol byte.
  if (q.size() < minimum) return std::unexpected(StrategyError::operational(VantrelError::of(too_short)));
  return quoted(q);
}

}  // namespace

Bytes ipv4_payload(Bytes packet) {
  const std::size_t nibble = packet[0] & 0x0F;
  // A nibble below 5 is read as a 20-byte header; nibble 6 gives 24 bytes.
  const std::size_t header = nibble <= 5 ? kIpv4HeaderSize : nibble * 4;
  const std::size_t total = get_u16(&packet[2]);
  const std::size_t declared = total > nibble * 4 ? total - nibble * 4 : 0;
  if (header >= packet.size()) return {};
  // Routers often quote only part of the payload, so the span ends at the bytes at hand. With a
  // total of 48, nibble 5 and 28 bytes quoted, the header is 20 and 28 bytes are declared, so
  // bytes 20-27 are returned.
  return packet.subspan(header, std::min(packet.size(), header + declared) - header);
}

Bytes ipv6_payload(Bytes packet) {
  // The payload length counts from the end of the fixed 40-byte header. The caller has checked
  // that 40 bytes are present, so `end` never falls below 40.
  const std::size_t end = std::min<std::size_t>(packet.size(), kIpv6HeaderSize + get_u16(&packet[4]));
  return packet.subspan(kIpv6HeaderSize, end - kIpv6HeaderSize);
}

std::optional<VantrelIdentifiers> quoted_transport_identifiers(std::uint8_t protocol, Bytes t,
                                                              std::uint8_t echo_protocol) {
  VantrelIdentifiers ids;
  if (protocol == kProtocolUdp) {
    // A header too short for its fields gives identifiers with both parts absent, not nullopt.
    if (t.size() < 8) return ids;
    ids.header = UdpHeaderIdentifier{get_u16(&t[6])};
    ids.payload = payload_key_at(t, 8);
  } else if (protocol == kProtocolTcp) {
    if (t.size() < 20) return ids;
    // The sequence number at 4 and the checksum at 16, the two fields the TCP probe fills from its
    // key.
    ids.header = TcpHeaderIdentifier{get_u32(&t[4]), get_u16(&t[16])};
    const std::size_t nibble = t[12] >> 4;
    const std::size_t data = nibble <= 5 ? 20 : nibble * 4;
    // A data offset below 5 is read as 20 bytes; the key is looked for only when some bytes follow
    // the header.
    if (data < t.size()) ids.payload = payload_key_at(t, data);
  } else if (protocol == echo_protocol) {
    if (t.size() < 4) return ids;
    // Only an echo request or reply of the matching family counts: types 0 and 8 for ICMP, 128 and
    // 129 for ICMPv6. Any other type leaves both parts absent.
    const bool echo = echo_protocol == kProtocolIcmp ? (t[0] == 0 || t[0] == 8) : (t[0] == 128 || t[0] == 129);
    if (echo) ids = echo_identifiers(t);
  } else {
    return std::nullopt;  // a protocol no probe uses
  }
  return ids;
}

namespace icmp {

ProcessResult process(Bytes m) {
  if (m.empty()) return std::nullopt;
  switch (m[0]) {
    case kIcmpEchoReply:
      if (m.size() < 8) return std::nullopt;
      return echo_identifiers(m);
    case 3:   // destination unreachable
    case 11:  // time exceeded
      return read_error_message(m, kIpv4HeaderSize, VantrelError::Kind::Ipv4ParseError, [](Bytes q) {
        // Byte 9 of the quoted IPv4 header is its protocol number.
        return quoted_transport_identifiers(q[9], ipv4_payload(q), kProtocolIcmp);
      });
    default: return std::nullopt;
  }
}

}  // namespace icmp

namespace icmpv6 {

ProcessResult process(Bytes m) {
  if (m.empty()) return std::nullopt;
  switch (m[0]) {
    case kIcmpv6EchoReply:
      // No 8-byte minimum is checked here; below 8 bytes echo_identifiers simply leaves the header
      // absent.
      return echo_identifiers(m);
    case 1:  // destination unreachable
    case 3:  // time exceeded
      return read_error_message(m, kIpv6HeaderSize, VantrelError::Kind::Ipv6ParseError, [](Bytes q) {
        // Byte 6 of the quoted IPv6 header is its next header.
        return quoted_transport_identifiers(q[6], ipv6_payload(q), kProtocolIcmpv6);
      });
    default: return std::nullopt;
  }
}

}  // namespace icmpv6

}  // namespace vantrel
