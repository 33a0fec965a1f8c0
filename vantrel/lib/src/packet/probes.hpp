// The probes of a trace: an ICMP echo request, a TCP SYN or a UDP datagram, each carrying its
// correlation key in a marked payload (0x42, key) and in a header field that routers quote back.
#pragma once

#include <cstdint>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel {

// The marker byte in front of the key in every probe's payload.
inline constexpr std::uint8_t kPayloadMarker = 0x42;
inline constexpr std::size_t kIcmpProbeSize = 1000;
inline constexpr std::size_t kTcpProbeSize = 28;
inline constexpr std::size_t kUdpProbeSize = 16;

namespace packet::icmp {
// An echo request of 1000 bytes: id = key, seq = ttl; any address family (only recorded). Logs
// "Creating ICMP packet" at debug level under vantrel::packet::icmp::send.
Probe create_probe(const IpAddress& src, const IpAddress& dst, std::uint32_t query_index, std::uint8_t ttl,
                   std::uint16_t correlation_key);
}  // namespace packet::icmp

namespace tcp {
// A 28-byte SYN: seq = key, window 0xFFFF; IPv4 only ("Source IP must be IPv4", tested first, then
// "Destination IP must be IPv4", as programming errors).
Result<Probe> create_probe(const IpAddress& src, const IpAddress& dst, std::uint32_t query_index, std::uint8_t ttl,
                           std::uint16_t sport, std::uint16_t dport, std::uint16_t correlation_key);
}  // namespace tcp

namespace udp {
// A 16-byte datagram; IPv4 only, with the same errors as TCP.
Result<Probe> create_probe(const IpAddress& src, const IpAddress& dst, std::uint32_t query_index, std::uint8_t ttl,
                           std::uint16_t sport, std::uint16_t dport, std::uint16_t correlation_key);
}  // namespace udp

}  // namespace vantrel
