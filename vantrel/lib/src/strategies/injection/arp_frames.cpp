/*
 * Builds and recognises the frames of neighbour resolution: an Ethernet-broadcast ARP request for
 * IPv4 and an ICMPv6 neighbour solicitation for IPv6. It also provides the checks that take a
 * resolved MAC out of an incoming frame. The builders fill zeroed fixed-size buffers at standard
 * header offsets. The acceptors read those offsets directly, so they must reject short frames
 * first.
 */
#include "vantrel/lib/src/strategies/injection/arp_frames.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/packet/checksum.hpp"
#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection::arp {

namespace {

using packet::get_u16;
using packet::put_u16;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kArpTarget = "vantrel::strategies::injection::arp";
constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint8_t kNeighbourSolicitation = 135;

// The caller must make sure frame holds six bytes from at; nothing here checks.
MacAddress mac_at(Bytes frame, std::size_t at) {
  MacAddress mac;
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), mac.size(), mac.begin());
  return mac;
}

bool equal_at(Bytes frame, std::size_t at, std::span<const std::uint8_t> expected) {
  return std::equal(expected.begin(), expected.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
}

// Every frame built here is addressed to the Ethernet broadcast; the returned pointer starts right
// after the header.
std::uint8_t* write_ethernet_header(std::vector<std::uint8_t>& frame, const MacAddress& src, std::uint16_t type) {
  std::copy(kBroadcast.begin(), kBroadcast.end(), frame.begin());
  std::copy(src.begin(), src.end(), frame.begin() + 6);
  put_u16(&frame[12], type);
  return frame.data() + kEthernetHeaderSize;
}

}  // namespace

std::vector<std::uint8_t> build_arp_request(const MacAddress& own_mac, const IpAddress& own_ipv4,
                                            const IpAddress& target_ipv4) {
  std::vector<std::uint8_t> frame(kArpFrameSize, 0);
  std::uint8_t* arp = write_ethernet_header(frame, own_mac, kEtherTypeArp);
  // ARP fields from offset 0: hardware type, protocol type, address lengths 6 and 4, the
  // operation, then the sender MAC at 8, the sender IPv4 at 14 and the target IPv4 at 24.
  put_u16(arp + 0, 1);  // Ethernet
  put_u16(arp + 2, kEtherTypeIpv4);
  arp[4] = 6;
  arp[5] = 4;
  put_u16(arp + 6, 1);  // request
  std::copy(own_mac.begin(), own_mac.end(), arp + 8);
  std::copy_n(own_ipv4.bytes.begin(), 4, arp + 14);
  std::copy_n(target_ipv4.bytes.begin(), 4, arp + 24);  // target hardware address stays zero
  return frame;
}

std::vector<std::uint8_t> build_neighbour_solicitation(const MacAddress& own_mac, const IpAddress& own_ipv6,
                                                       const IpAddress& target_ipv6) {
  std::vector<std::uint8_t> frame(kSolicitationFrameSize, 0);
  std::uint8_t* ip = write_ethernet_header(frame, own_mac, kEtherTypeIpv6);
  // 0x60 is IP version 6 with zero traffic class and flow label. The payload length written next
  // covers only the 32-byte message.
  ip[0] = 0x60;
  constexpr std::size_t kMessageSize = 32;
  put_u16(ip + 4, kMessageSize);
  ip[6] = kProtocolIcmpv6;
  ip[7] = 255;  // hop limit: neighbour discovery insists on it
  std::copy(own_ipv6.bytes.begin(), own_ipv6.bytes.end(), ip + 8);
  // Sent to the address itself rather than its solicited-node group: a broadcast frame reaches
  // the owner either way.
  std::copy(target_ipv6.bytes.begin(), target_ipv6.bytes.end(), ip + 24);
  std::uint8_t* message = ip + kIpv6HeaderSize;
  message[0] = kNeighbourSolicitation;
  // Message layout: type at 0, code 0 at 1, checksum at 2, four reserved bytes, the target address
  // at 8 and the option at 24.
  std::copy(target_ipv6.bytes.begin(), target_ipv6.bytes.end(), message + 8);
  message[24] = 1;  // source link-layer address option, one unit of eight bytes
  message[25] = 1;
  std::copy(own_mac.begin(), own_mac.end(), message + 26);
  // The checksum is written last, over the finished message while its own field is still zero;
  // changing any message byte after this would invalidate it.
  put_u16(message + 2,
          packet::ipv6_transport_checksum(own_ipv6, target_ipv6, kProtocolIcmpv6, std::span(message, kMessageSize)));
  return frame;
}

std::optional<MacAddress> accept_arp_reply(Bytes frame, const IpAddress& target, const MacAddress& own_mac) {
  // The length check must come first, because every later read uses fixed offsets into the ARP
  // body.
  if (frame.size() < kArpFrameSize) {
    log::debug(kArpTarget, "Packet too small for ARP, skipping", [&] {
      return log::Fields{{"buf_len", std::to_string(frame.size())}, {"min_size", std::to_string(kArpFrameSize)}};
    });
    return std::nullopt;
  }
  const std::uint16_t ethertype = get_u16(&frame[12]);
  log::debug(kArpTarget, "Examining ethernet frame", [&] {
    return log::Fields{{"ethertype", fmt::format("0x{:04x}", ethertype)},
                       {"src_mac", mac_text(mac_at(frame, 6))},
                       {"dst_mac", mac_text(mac_at(frame, 0))}};
  });
  if (ethertype != kEtherTypeArp) {
    log::debug(kArpTarget, "Not an ARP packet, skipping",
               [&] { return log::Fields{{"ethertype", fmt::format("0x{:04x}", ethertype)}}; });
    return std::nullopt;
  }
  log::debug(kArpTarget, "Received ARP packet", [&] {
    return log::Fields{{"arp_operation", std::to_string(get_u16(&frame[20]))},
                       {"sender_proto", ip_text(ipv4_from_bytes(&frame[28]))},
                       {"sender_hw", mac_text(mac_at(frame, 22))},
                       {"target_hw", mac_text(mac_at(frame, 32))}};
  });
  // Any operation counts: a request from the neighbour that names us answers as well as a reply.
  if (equal_at(frame, 28, std::span(target.bytes.data(), 4)) && equal_at(frame, 32, own_mac)) {
    const MacAddress resolved = mac_at(frame, 22);
    log::debug(kArpTarget, "ARP resolution successful",
               [&] { return log::Fields{{"resolved_mac", mac_text(resolved)}}; });
    return resolved;
  }
  log::debug(kArpTarget, "ARP packet does not match our request, continuing");
  return std::nullopt;
}

std::optional<MacAddress> accept_neighbour_advertisement(Bytes frame, const IpAddress& target,
                                                         const MacAddress& own_mac) {
  if (frame.size() < kAdvertisementMinSize) return std::nullopt;
  // Only the IPv6 source address at 22 and the Ethernet destination are compared. The MAC comes
  // from the Ethernet source, not from any link-layer option in the message.
  if (!equal_at(frame, 22, target.bytes) || !equal_at(frame, 0, own_mac)) return std::nullopt;
  return mac_at(frame, 6);
}

}  // namespace vantrel::injection::arp
