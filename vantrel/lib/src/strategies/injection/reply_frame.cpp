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

MacAddress mac_at(const std::uint8_t* at) {
  MacAddress mac;
  std::copy_n(at, mac.size(), mac.begin());
  return mac;
}

log::Fields reply_fields(const VantrelIdentifiers& ids, const ReplyFrame& reply) {
  return {{"identifiers", debug_text(ids)},
          {"src", socket_address_text(reply.src)},
          {"dst", socket_address_text(reply.dst)}};
}

std::string icmp_parse_error_text() {
  return StrategyError::operational(VantrelError::of(VantrelError::Kind::IcmpParseError)).debug_text();
}

std::optional<ReplyFrame> read_ipv4(Bytes ip) {
  log::debug(kReceiveTarget, "Processing IPv4 packet");
  if (ip.size() < kIpv4HeaderSize) {
    log::debug(kReceiveTarget, "Failed to parse IPv4 packet from Ethernet payload");
    return std::nullopt;
  }
  log::debug(kReceiveTarget, "Parsed IPv4 packet", [&] {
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
  const std::size_t nibble = ip[0] & 0x0F;
  const std::size_t header = nibble <= 5 ? kIpv4HeaderSize : nibble * 4;
  const std::size_t total = get_u16(&ip[2]);
  const std::size_t declared = total > nibble * 4 ? total - nibble * 4 : 0;
  if (header >= ip.size() || std::min(ip.size(), header + declared) - header < 4) {
    log::debug(kReceiveTarget, "Failed to parse IPv4 packet", [] { return log::Fields{{"error", icmp_parse_error_text()}}; });
    return std::nullopt;
  }
  const Bytes message = ip.subspan(header, std::min(ip.size(), header + declared) - header);
  log::debug(kReceiveTarget, "Found ICMP protocol in IPv4 packet");
  auto processed = icmp::process(message);
  if (!processed) {
    log::debug(kReceiveTarget, "Failed to process ICMP packet",
               [&] { return log::Fields{{"error", processed.error().debug_text()}}; });
    return std::nullopt;
  }
  if (!*processed) {
    log::debug(kReceiveTarget, "ICMP packet filtered out by processor (no correlation key or wrong type)");
    return std::nullopt;
  }
  ReplyFrame reply{{ipv4_from_bytes(&ip[12]), 0}, {ipv4_from_bytes(&ip[16]), 0}, **processed};
  log::debug(kReceiveTarget, "Processed ICMP packet via shared processor",
             [&] { return reply_fields(reply.identifiers, reply); });
  return reply;
}

std::optional<ReplyFrame> read_ipv6(Bytes ip) {
  if (ip.size() < kIpv6HeaderSize) return std::nullopt;  // dropped without a word
  if (ip[6] != kProtocolIcmpv6) {
    log::debug(kReceiveTarget, "IPv6 packet with unsupported L4 protocol");
    return std::nullopt;
  }
  const std::size_t end = std::min<std::size_t>(ip.size(), kIpv6HeaderSize + get_u16(&ip[4]));
  const Bytes message = ip.subspan(kIpv6HeaderSize, end - kIpv6HeaderSize);
  if (message.size() < 4) {
    log::debug(kReceiveTarget, "Failed to parse IPv6 packet", [] { return log::Fields{{"error", icmp_parse_error_text()}}; });
    return std::nullopt;
  }
  auto processed = icmpv6::process(message);
  if (!processed) {
    log::debug(kReceiveTarget, "Failed to process ICMPv6 packet",
               [&] { return log::Fields{{"error", processed.error().debug_text()}}; });
    return std::nullopt;
  }
  if (!*processed) {
    log::debug(kReceiveTarget, "ICMPv6 packet filtered out by processor (no correlation key or wrong type)");
    return std::nullopt;
  }
  ReplyFrame reply{{ipv6_from_bytes(&ip[8]), 0}, {ipv6_from_bytes(&ip[24]), 0}, **processed};
  log::debug(kReceiveTarget, "Processed ICMPv6 packet via shared processor",
             [&] { return reply_fields(reply.identifiers, reply); });
  return reply;
}

}  // namespace

std::optional<ReplyFrame> read_reply_frame(Bytes frame) {
  if (frame.size() < kEthernetHeaderSize) {
    log::debug(kReceiveTarget, "Failed to parse Ethernet packet",
               [&] { return log::Fields{{"packet_len", std::to_string(frame.size())}}; });
    return std::nullopt;
  }
  const std::uint16_t ethertype = get_u16(&frame[12]);
  log::debug(kReceiveTarget, "Parsed Ethernet packet", [&] {
    return log::Fields{{"src_mac", mac_text(mac_at(&frame[6]))},
                       {"dst_mac", mac_text(mac_at(&frame[0]))},
                       {"ethertype", ethertype_text(ethertype)}};
  });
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
