/*
 * Builds each probe's transport bytes and wraps them in a Probe that records the addresses, ports,
 * key, query index, TTL and a per-protocol header identifier. The key is written twice: into a
 * header field and after the marker in the payload. ICMP probes cannot fail. TCP and UDP probes go
 * through write_transport_checksum, which refuses an IPv6 address before any checksum is computed
 * or stored.
 */
#include "vantrel/lib/src/packet/probes.hpp"

#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/packet/checksum.hpp"
#include "vantrel/lib/src/packet/framing.hpp"

namespace vantrel {

namespace {

using packet::put_u16;
using packet::put_u32;

constexpr std::string_view kIcmpSendTarget = "vantrel::packet::icmp::send";

// Three bytes: the marker, then the key big-endian.
void put_payload_key(std::uint8_t* at, std::uint16_t key) {
  at[0] = kPayloadMarker;
  put_u16(at + 1, key);
}

// The pseudo-header checksum of a TCP or UDP probe, written at `offset` and returned; IPv4 only,
// the source address judged first.
Result<std::uint16_t> write_transport_checksum(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                               std::vector<std::uint8_t>& bytes, std::size_t offset) {
  if (src.v6) return std::unexpected(StrategyError::programming("Source IP must be IPv4"));
  if (dst.v6) return std::unexpected(StrategyError::programming("Destination IP must be IPv4"));
  // The checksum runs over the whole buffer while the field at `offset` is still zero from
  // construction, so it has to be computed before it is stored.
  const std::uint16_t checksum = packet::ipv4_transport_checksum(src, dst, protocol, bytes);
  put_u16(&bytes[offset], checksum);
  return checksum;
}

Probe make_probe(std::vector<std::uint8_t> bytes, SocketAddress source, SocketAddress destination, std::uint16_t key,
                 HeaderIdentifier header, std::uint32_t query_index, VantrelProtocol protocol, std::uint8_t ttl) {
  Probe p;
  p.bytes = std::move(bytes);
  p.source = std::move(source);
  p.destination = std::move(destination);
  // The payload identifier is always the key; the header identifier is the one the caller built
  // for its protocol.
  p.identifiers = {PayloadIdentifier{key}, header};
  p.query_index = query_index;
  p.protocol = protocol;
  p.ttl = ttl;
  return p;
}

}  // namespace

namespace packet::icmp {

Probe create_probe(const IpAddress& src, const IpAddress& dst, std::uint32_t query_index, std::uint8_t ttl,
                   std::uint16_t correlation_key) {
  // The lambda builds its field list only when the debug target is enabled.
  log::debug(kIcmpSendTarget, "Creating ICMP packet", [&] {
    return log::Fields{{"src_ip", ip_text(src)},
                       {"dst_ip", ip_text(dst)},
                       {"ttl", std::to_string(ttl)},
                       {"correlation_key", std::to_string(correlation_key)}};
  });
  std::vector<std::uint8_t> bytes(kIcmpProbeSize, 0);
  bytes[0] = 8;  // echo request
  put_u16(&bytes[4], correlation_key);
  // The sequence field is the TTL widened to 16 bits. Together with the key in the id field, it
  // forms the IcmpHeaderIdentifier.
  put_u16(&bytes[6], ttl);
  put_payload_key(&bytes[8], correlation_key);
  // The checksum covers all 1000 bytes while bytes 2-3 are still zero; ICMP has no ports, so both
  // socket addresses get port 0.
  put_u16(&bytes[2], internet_checksum(bytes));
  return make_probe(std::move(bytes), {src, 0}, {dst, 0}, correlation_key, IcmpHeaderIdentifier{correlation_key, ttl},
                    query_index, VantrelProtocol::Icmp, ttl);
}

}  // namespace packet::icmp

namespace tcp {

Result<Probe> create_probe(const IpAddress& src, const IpAddress& dst, std::uint32_t query_index, std::uint8_t ttl,
                           std::uint16_t sport, std::uint16_t dport, std::uint16_t correlation_key) {
  std::vector<std::uint8_t> bytes(kTcpProbeSize, 0);
  put_u16(&bytes[0], sport);
  put_u16(&bytes[2], dport);
  // The 16-bit key fills the low half of the 32-bit sequence number: key 0x1234 gives seq
  // 0x00001234.
  put_u32(&bytes[4], correlation_key);
  bytes[12] = 0x50;  // five words, no options
  bytes[13] = 0x02;  // SYN
  put_u16(&bytes[14], 0xFFFF);
  // The payload starts straight after the 20-byte header, at bytes 20-22; bytes 23-27 stay zero.
  put_payload_key(&bytes[20], correlation_key);
  // Offset 16 is the TCP checksum field. On an IPv6 address the programming error is passed up and
  // no probe is returned.
  auto checksum = write_transport_checksum(src, dst, kProtocolTcp, bytes, 16);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  return make_probe(std::move(bytes), {src, sport}, {dst, dport}, correlation_key,
                    TcpHeaderIdentifier{correlation_key, *checksum}, query_index, VantrelProtocol::Tcp, ttl);
}

}  // namespace tcp

namespace udp {

Result<Probe> create_probe(const IpAddress& src, const IpAddress& dst, std::uint32_t query_index, std::uint8_t ttl,
                           std::uint16_t sport, std::uint16_t dport, std::uint16_t correlation_key) {
  std::vector<std::uint8_t> bytes(kUdpProbeSize, 0);
  put_u16(&bytes[0], sport);
  put_u16(&bytes[2], dport);
  // The length covers the 8-byte header and the 8 payload bytes.
  put_u16(&bytes[4], static_cast<std::uint16_t>(kUdpProbeSize));
  put_payload_key(&bytes[8], correlation_key);
  // Offset 6 is the UDP checksum field; the checksum is the only header identifier a UDP probe
  // keeps.
  auto checksum = write_transport_checksum(src, dst, kProtocolUdp, bytes, 6);
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  return make_probe(std::move(bytes), {src, sport}, {dst, dport}, correlation_key, UdpHeaderIdentifier{*checksum},
                    query_index, VantrelProtocol::Udp, ttl);
}

}  // namespace udp

}  // namespace vantrel
