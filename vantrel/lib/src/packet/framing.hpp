// Wrapping a probe for the wire: an IPv4 header without options (identification 0, don't fragment)
// and an Ethernet header, with no filler to the minimum frame size and no frame check sequence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr std::uint16_t kEtherTypeVlan = 0x8100;
inline constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kProtocolIcmpv6 = 58;
inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpv6EchoReply = 129;

// The IP protocol number of a probe: Icmp 1, Tcp 6, Udp 17.
std::uint8_t protocol_number(VantrelProtocol protocol);

namespace injection {

// 20 header bytes and `payload`; `src` and `dst` must be IPv4 (only their first four bytes are read).
std::vector<std::uint8_t> build_ipv4_packet(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                            std::uint8_t ttl, std::span<const std::uint8_t> payload);
// Destination MAC, source MAC, EtherType (0x86DD when `destination_is_ipv6`, else 0x0800), packet.
std::vector<std::uint8_t> build_ethernet_frame(std::span<const std::uint8_t> ip_packet, bool destination_is_ipv6,
                                               const MacAddress& src_mac, const MacAddress& dst_mac);

}  // namespace injection
}  // namespace vantrel
