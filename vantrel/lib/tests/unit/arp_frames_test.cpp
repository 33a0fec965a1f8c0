// Neighbour resolution's frames: the broadcast ARP request and neighbour solicitation byte for
// byte, and which frames are taken as the answer.
#include <gtest/gtest.h>

#include "runtime/src/utils/log.hpp"
#include "vantrel/lib/src/strategies/injection/arp_error.hpp"
#include "vantrel/lib/src/strategies/injection/arp_frames.hpp"
#include "vantrel/lib/tests/unit/support.hpp"

namespace vantrel::arp_frames_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace injection::arp;
using testing::hex;
using testing::ip;
using testing::sums_to_all_ones;
using testing::to_hex;

// kOwn is the resolving station, kOther a different local MAC for frames addressed elsewhere, and
// kNeighbour the MAC the answers carry.
const MacAddress kOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const MacAddress kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
const MacAddress kNeighbour = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// An ARP frame as a neighbour sends it.
Bytes arp_frame(std::uint16_t op, const MacAddress& sender_hw, const char* sender_ip, const MacAddress& target_hw,
                std::uint16_t ethertype = 0x0806) {
  // The first 22 bytes are the Ethernet destination and source (filled below) and the ethertype.
  // Then come ARP hardware type 1, protocol 0x0800, address lengths 6 and 4, and the opcode.
  // Sender MAC, sender IPv4, target MAC and target IPv4 follow, for 42 bytes in all.
  Bytes f = hex("00 00 00 00 00 00 00 00 00 00 00 00 08 06 00 01 08 00 06 04 00 02");
  std::copy(target_hw.begin(), target_hw.end(), f.begin());
  std::copy(sender_hw.begin(), sender_hw.end(), f.begin() + 6);
  f[12] = static_cast<std::uint8_t>(ethertype >> 8);
  f[13] = static_cast<std::uint8_t>(ethertype);
  // Only the opcode's low byte is written; the high byte stays zero, which is enough for 1 and 2.
  f[21] = static_cast<std::uint8_t>(op);
  f.insert(f.end(), sender_hw.begin(), sender_hw.end());
  const IpAddress s = ip(sender_ip);
  // The IPv4 address is read from the first four bytes of the IpAddress.
  f.insert(f.end(), s.bytes.begin(), s.bytes.begin() + 4);
  f.insert(f.end(), target_hw.begin(), target_hw.end());
  f.insert(f.end(), {192, 0, 2, 10});
  return f;
}

// Broadcast destination, opcode 1, sender fields from the own MAC and address, a zero target MAC
// and the address to resolve as target.
TEST(ArpRequest, Bytes) {
  EXPECT_EQ(to_hex(build_arp_request(kOwn, ip("192.0.2.10"), ip("192.0.2.1"))),
            to_hex(hex("ff ff ff ff ff ff 02 00 00 00 00 0a 08 06"
                       "00 01 08 00 06 04 00 01 02 00 00 00 00 0a c0 00 02 0a"
                       "00 00 00 00 00 00 c0 00 02 01")));
}

// 86 bytes are 14 of Ethernet, 40 of IPv6 header and 32 of ICMPv6 (payload length 0x20, next
// header 0x3a, hop limit 0xff). Type 135 and code 0 sit at offset 54, and the checksum at 56 and
// 57 is checked through the sum below. Four reserved bytes, the target, and a source link-layer
// option of type 1 and length 1 (eight bytes) holding kOwn follow.
TEST(NeighbourSolicitation, Bytes) {
  const IpAddress own = ip("2001:db8::10");
  const IpAddress target = ip("2001:db8::1");
  const Bytes f = build_neighbour_solicitation(kOwn, own, target);
  ASSERT_EQ(f.size(), 86u);
  EXPECT_EQ(to_hex(std::span(f).first(54)),
            to_hex(hex("ff ff ff ff ff ff 02 00 00 00 00 0a 86 dd"
                       "60 00 00 00 00 20 3a ff"
                       "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 10"
                       "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01")));
  EXPECT_EQ(to_hex(std::span(f).subspan(54, 2)), "87 00");
  EXPECT_EQ(to_hex(std::span(f).subspan(58)),
            to_hex(hex("00 00 00 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 01 02 00 00 00 00 0a")));
  // The ICMPv6 checksum holds over the pseudo-header (addresses, length 32, next header 58).
  const Bytes pseudo = hex("00 00 00 20 00 00 00 3a");
  // Bytes 22 to 53 are the source and destination addresses. Summing them, the pseudo-header and
  // the ICMPv6 message with its stored checksum gives all ones exactly when that checksum is
  // right.
  EXPECT_TRUE(sums_to_all_ones({std::span(f).subspan(22, 32), pseudo, std::span(f).subspan(54)}));
}

// The cases show acceptance needs the ARP ethertype, at least 42 bytes, our MAC as target hardware
// and the resolved address as sender. The opcode is not checked, so a request from the neighbour
// naming us also resolves.
TEST(ArpReply, Acceptance) {
  const IpAddress target = ip("192.0.2.1");
  Bytes padded = arp_frame(2, kNeighbour, "192.0.2.1", kOwn);
  // 60 bytes is the minimum Ethernet frame without its check sequence, so trailing padding must
  // not stop acceptance.
  padded.resize(60, 0);
  Bytes short_frame = arp_frame(2, kNeighbour, "192.0.2.1", kOwn);
  // One byte short of the 42-byte frame.
  short_frame.resize(41);
  struct Case {
    const char* name;
    Bytes frame;
    std::optional<MacAddress> accepted;
    const char* last_message;
  } cases[] = {
      {"the reply", arp_frame(2, kNeighbour, "192.0.2.1", kOwn), kNeighbour, "ARP resolution successful"},
      {"padded to the minimum frame", padded, kNeighbour, "ARP resolution successful"},
      {"a request from the neighbour naming us", arp_frame(1, kNeighbour, "192.0.2.1", kOwn), kNeighbour,
       "ARP resolution successful"},
      {"a reply to another station", arp_frame(2, kNeighbour, "192.0.2.1", kOther), std::nullopt,
       "ARP packet does not match our request, continuing"},
      {"a reply from another address", arp_frame(2, kNeighbour, "192.0.2.2", kOwn), std::nullopt,
       "ARP packet does not match our request, continuing"},
      {"41 bytes", short_frame, std::nullopt, "Packet too small for ARP, skipping"},
      {"not ARP", arp_frame(2, kNeighbour, "192.0.2.1", kOwn, 0x0800), std::nullopt, "Not an ARP packet, skipping"},
  };
  for (const auto& c : cases) {
    // A new capture per case, so the last event is this call's verdict, logged under the arp
    // module's target.
    tarnwick::log::Capture capture;
    EXPECT_EQ(accept_arp_reply(c.frame, target, kOwn), c.accepted) << c.name;
    const auto events = capture.events();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().message, c.last_message) << c.name;
    EXPECT_EQ(events.back().target, "vantrel::strategies::injection::arp") << c.name;
  }
  tarnwick::log::Capture capture;
  accept_arp_reply(arp_frame(2, kNeighbour, "192.0.2.1", kOwn), target, kOwn);
  // The "Received ARP packet" event gives the sender address dotted, MACs in lowercase colon form
  // and the operation as a decimal number.
  const auto received = capture.with_message("Received ARP packet").at(0);
  EXPECT_EQ(*received.field("sender_proto"), "192.0.2.1");
  EXPECT_EQ(*received.field("sender_hw"), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(*received.field("target_hw"), "02:00:00:00:00:0a");
  EXPECT_EQ(*received.field("arp_operation"), "2");
  EXPECT_EQ(*capture.with_message("ARP resolution successful").at(0).field("resolved_mac"), "00:1a:2b:3c:4d:5e");
}

// The frames start from a solicitation sent by the neighbour, with the Ethernet destination
// rewritten to kOwn. So the source MAC, IPv6 source and destination MAC are those an advertisement
// would carry.
TEST(NeighbourAdvertisement, Acceptance) {
  const IpAddress target = ip("2001:db8::1");
  // Any frame of 78 bytes or more from the address to our MAC: a solicitation by the neighbour
  // itself qualifies as much as its advertisement.
  Bytes from_target = build_neighbour_solicitation(kNeighbour, target, ip("2001:db8::10"));
  std::copy(kOwn.begin(), kOwn.end(), from_target.begin());
  Bytes short_frame(from_target.begin(), from_target.begin() + 77);
  // 78 bytes is 14 + 40 + 24, so the option holding the link-layer address is cut off. kNeighbour
  // is still returned, so the MAC comes from the Ethernet source.
  Bytes minimal(from_target.begin(), from_target.begin() + 78);
  // to_other changes only the Ethernet destination; other_source differs only in its IPv6 source,
  // 2001:db8::2.
  Bytes to_other = from_target;
  std::copy(kOther.begin(), kOther.end(), to_other.begin());
  Bytes other_source = build_neighbour_solicitation(kNeighbour, ip("2001:db8::2"), ip("2001:db8::10"));
  std::copy(kOwn.begin(), kOwn.end(), other_source.begin());
  EXPECT_EQ(accept_neighbour_advertisement(from_target, target, kOwn), kNeighbour);
  EXPECT_EQ(accept_neighbour_advertisement(minimal, target, kOwn), kNeighbour);
  EXPECT_EQ(accept_neighbour_advertisement(short_frame, target, kOwn), std::nullopt);
  EXPECT_EQ(accept_neighbour_advertisement(to_other, target, kOwn), std::nullopt);
  EXPECT_EQ(accept_neighbour_advertisement(other_source, target, kOwn), std::nullopt);
}

// channel_failed and interface_not_found embed their argument in the displayed text; the other
// kinds have fixed texts.
TEST(ArpError, Texts) {
  EXPECT_EQ(ArpError::timed_out().display(), "timeout after 10s");
  EXPECT_EQ(ArpError::interface_not_found("eth9").display(), "interface not found: eth9");
  EXPECT_EQ(ArpError::no_source_address().display(), "no suitable source address found on interface");
  EXPECT_EQ(ArpError::channel_failed("receive failed").display(), "channel creation failed: receive failed");
  EXPECT_EQ(ArpError::send_failed().display(), "packet send failed");
}

}  // namespace
}  // namespace vantrel::arp_frames_test
