/*
 * Builds the bytes a probe goes out as. protocol_number maps the probe's protocol to its IP
 * number. build_ipv4_packet puts a checksummed IPv4 header in front of a transport payload.
 * build_ethernet_frame puts the link header in front of that packet.
 */
#include "vantrel/lib/src/packet/framing.hpp"

#include <algorithm>

#include "vantrel/lib/src/packet/checksum.hpp"

namespace vantrel {

std::uint8_t protocol_number(VantrelProtocol protocol) {
  switch (protocol) {
    case VantrelProtocol::Tcp: return kProtocolTcp;
    case VantrelProtocol::Udp: return kProtocolUdp;
    // Icmp breaks out of the switch, so it and any value the switch does not list map to 1.
    case VantrelProtocol::Icmp: break;
  }
  return kProtocolIcmp;
}

namespace injection {

std::vector<std::uint8_t> build_ipv4_packet(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                            std::uint8_t ttl, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(kIpv4HeaderSize + payload.size(), 0);
  // Version 4 with a five-word (20-byte) header; type of service and identification stay zero from
  // the initial fill.
  packet[0] = 0x45;
  packet::put_u16(&packet[2], static_cast<std::uint16_t>(packet.size()));
  packet::put_u16(&packet[6], 0x4000);  // don't fragment: routers must not split a probe
  packet[8] = ttl;
  packet[9] = protocol;
  std::copy_n(src.bytes.begin(), 4, packet.begin() + 12);
  std::copy_n(dst.bytes.begin(), 4, packet.begin() + 16);
  // The checksum covers bytes 0-19 only, taken while bytes 10-11 are still zero and before the
  // payload is copied in.
  packet::put_u16(&packet[10], packet::internet_checksum(std::span(packet.data(), kIpv4HeaderSize)));
  std::copy(payload.begin(), payload.end(), packet.begin() + kIpv4HeaderSize);
  return packet;
}

std::vector<std::uint8_t> build_ethernet_frame(std::span<const std::uint8_t> ip_packet, bool destination_is_ipv6,
                                               const MacAddress& src_mac, const MacAddress& dst_mac) {
  std::vector<std::uint8_t> frame(kEthernetHeaderSize + ip_packet.size());
  std::copy(dst_mac.begin(), dst_mac.end(), frame.begin());
  std::copy(src_mac.begin(), src_mac.end(), frame.begin() + 6);
  // The EtherType comes from the flag alone, not from the packet's version nibble.
  packet::put_u16(&frame[12], destination_is_ipv6 ? kEtherTypeIpv6 : kEtherTypeIpv4);
  std::copy(ip_packet.begin(), ip_packet.end(), frame.begin() + kEthernetHeaderSize);
  return frame;
}

}  // namespace injection
}  // namespace vantrel
