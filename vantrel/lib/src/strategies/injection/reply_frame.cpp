/*
 * Takes one received Ethernet frame apart into a reply candidate. read_reply_frame dispatches on
 * the EtherType to read_ipv4 or read_ipv6. Each of these checks the header length and the ICMP
 * protocol number, bounds the message by what the IP header covers, and hands it to the ICMP or
 * ICMPv6 processor. deliver then turns the processor's outcome into a ReplyFrame or into nothing.
 * Every refusal returns no reply. The source and destination in a reply always carry port zero.
 */
#include "vantrel/lib/src/strategies/injection/reply_frame.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/packet/checksum.hpp"
#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/packet/reply_identifiers.hpp"

namespace vantrel::injection {

namespace {

using packet::get_u16;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kReceiveTarget = "vantrel::strategies::injection::receive";

std::string ethertype_text(std::uint16_t ethertype) { return fmt::format("0x{:04x}", ethertype); }

// Copies mac.size() bytes from `at`. Callers use only offsets 0 and 6, after the frame has been
// checked to hold a whole Ethernet header.
MacAddress mac_at(const std::uint8_t* at) {
  MacAddress mac;
  std::copy_n(at, mac.size(), mac.begin());
  return mac;
}

// Gives the same text the error type shows for IcmpParseError, so a message too short to process
// logs like a processor error.
std::string icmp_parse_error_text() {
  return StrategyError::operational(VantrelError::of(VantrelError::Kind::IcmpParseError)).debug_text();
}

// What is logged of a message its processor has read, ICMP and ICMPv6 alike.
struct ProcessorTexts {
  std::string_view failed, filtered, processed;
};
constexpr ProcessorTexts kIcmpTexts{"Failed to process ICMP packet",
                                    "ICMP packet filtered out by processor (no correlation key or wrong type)",
                                    "Processed ICMP packet via shared processor"};
constexpr ProcessorTexts kIcmpv6Texts{"Failed to process ICMPv6 packet",
                                      "ICMPv6 packet filtered out by processor (no correlation key or wrong type)",
                                      "Processed ICMPv6 packet via shared processor"};

// `processed` has three outcomes: an error, a success holding nothing (filtered out), or
// identifiers. Only the last becomes a ReplyFrame, with both ports set to zero.
std::optional<ReplyFrame> deliver(const ProcessResult& processed, const IpAddress& src, const IpAddress& dst,
                                  bool echo_reply, const ProcessorTexts& texts) {
  if (!processed) {
    log::debug(kReceiveTarget, texts.failed, [&] { return log::Fields{{"error", processed.error().debug_text()}}; });
    return std::nullopt;
  }
  if (!*processed) {
    log::debug(kReceiveTarget, texts.filtered);
    return std::nullopt;
  }
  ReplyFrame reply{{src, 0}, {dst, 0}, **processed, echo_reply};
  log::debug(kReceiveTarget, texts.processed, [&] {
    return log::Fields{{"identifiers", debug_text(reply.identifiers)},
                       {"src", socket_address_text(reply.src)},
                       {"dst", socket_address_text(reply.dst)}};
  });
  return reply;
}

// `ip` starts at the IP header and may run on into Ethernet padding after the packet.
std::optional<ReplyFrame> read_ipv4(Bytes ip) {
  log::debug(kReceiveTarget, "Processing IPv4 packet");
  if (ip.size() < kIpv4HeaderSize) {
    log::debug(kReceiveTarget, "Failed to parse IPv4 packet from Ethernet payload");
    return std::nullopt;
  }
  log::debug(kReceiveTarget, "Parsed IPv4 packet", [&] {
    // These are IPv4 header offsets: 8 is TTL, 9 is protocol, 12 is the source and 16 is the
    // destination. The lambda runs only when this target's debug logging is on.
    return log::Fields{{"src_ip", ip_text(ipv4_from_bytes(&ip[12]))},
                       {"dst_ip", ip_text(ipv4_from_bytes(&ip[16]))},
                       {"protocol", std::to_string(ip[9])},
                       {"ttl", std::to_string(ip[8])}};
  });
  if (ip[9] != kProtocolIcmp) {
    log::debug(kReceiveTarget, "IPv4 packet with unsupported L4 protocol");
    return std::nullopt;
  }
  // Ethernet pads short frames: the ICMP message ends where the IP header's total length says.
  const Bytes message = ipv4_payload(ip);
  // Four bytes hold the ICMP type, code and checksum. A shorter message is refused before the
  // processor sees it.
  if (message.size() < 4) {
    log::debug(kReceiveTarget, "Failed to parse IPv4 packet", [] { return log::Fields{{"error", icmp_parse_error_text()}}; });
    return std::nullopt;
  }
  log::debug(kReceiveTarget, "Found ICMP protocol in IPv4 packet");
  // message[0] is the ICMP type. echo_reply tells the receive phase to accept this reply only when
  // its header identifier matches.
  return deliver(icmp::process(message), ipv4_from_bytes(&ip[12]), ipv4_from_bytes(&ip[16]), message[0] == kIcmpEchoReply,
                 kIcmpTexts);
}

std::optional<ReplyFrame> read_ipv6(Bytes ip) {
  // Unlike the IPv4 path, a short IPv6 packet is dropped without a log line.
  if (ip.size() < kIpv6HeaderSize) return std::nullopt;  // dropped without a word
  // Byte 6 is Next Header. A packet with an extension header before ICMPv6 is therefore refused
  // here.
  if (ip[6] != kProtocolIcmpv6) {
    log::debug(kReceiveTarget, "IPv6 packet with unsupported L4 protocol");
    return std::nullopt;
  }
  const Bytes message = ipv6_payload(ip);
  if (message.size() < 4) {
    log::debug(kReceiveTarget, "Failed to parse IPv6 packet", [] { return log::Fields{{"error", icmp_parse_error_text()}}; });
    return std::nullopt;
  }
  // In the fixed IPv6 header the source is at bytes 8 to 23 and the destination at bytes 24 to 39.
  return deliver(icmpv6::process(message), ipv6_from_bytes(&ip[8]), ipv6_from_bytes(&ip[24]),
                 message[0] == kIcmpv6EchoReply, kIcmpv6Texts);
}

}  // namespace

std::optional<ReplyFrame> read_reply_frame(Bytes frame) {
  if (frame.size() < kEthernetHeaderSize) {
    log::debug(kReceiveTarget, "Failed to parse Ethernet packet",
               [&] { return log::Fields{{"packet_len", std::to_string(frame.size())}}; });
    return std::nullopt;
  }
  // Bytes 12 and 13 hold the EtherType. A VLAN-tagged frame carries its tag type there, so it
  // falls to the default branch.
  const std::uint16_t ethertype = get_u16(&frame[12]);
  log::debug(kReceiveTarget, "Parsed Ethernet packet", [&] {
    return log::Fields{{"src_mac", mac_text(mac_at(&frame[6]))},
                       {"dst_mac", mac_text(mac_at(&frame[0]))},
                       {"ethertype", ethertype_text(ethertype)}};
  });
  // Everything after the Ethernet header, trailing padding included. The IP readers trim it to the
  // packet's own length.
  const Bytes ip = frame.subspan(kEthernetHeaderSize);
  switch (ethertype) {
    case kEtherTypeIpv4: return read_ipv4(ip);
    case kEtherTypeIpv6: return read_ipv6(ip);
    default:
      log::debug(kReceiveTarget, "Ignoring non-IP packet",
                 [&] { return log::Fields{{"ethertype", ethertype_text(ethertype)}}; });
      return std::nullopt;
  }
}

}  // namespace vantrel::injection
