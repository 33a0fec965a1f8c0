// Probe bytes, their order and keys, and the IPv4 and Ethernet wrapping the send step puts on them.
#include <gtest/gtest.h>

#include "vantrel/lib/src/packet/checksum.hpp"
#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/packet/probes.hpp"
#include "vantrel/lib/src/strategies/common/build_probes.hpp"
#include "vantrel/lib/tests/unit/support.hpp"

namespace vantrel::probes_test {
namespace {

using strategies::common::build_probes;
using testing::hex;
using testing::ip;
using testing::sums_to_all_ones;
using testing::to_hex;

// Addresses from the IPv4 documentation ranges; the framing test expects their bytes, c0 00 02 0a
// and c6 33 64 07, as source and destination.
const IpAddress kSrc = ip("192.0.2.10");
const IpAddress kDst = ip("198.51.100.7");

// Sets only the two count fields and leaves every other VantrelConfig field at its default;
// build_probes yields nqueries times max_ttl probes, so config(3, 2) gives 6.
VantrelConfig config(std::uint32_t nqueries, std::uint8_t max_ttl) {
  VantrelConfig c;
  c.nqueries = nqueries;
  c.max_ttl = max_ttl;
  return c;
}

// Clamps n to the vector's size, so a short buffer gives a shorter span instead of one reaching
// past the data.
std::span<const std::uint8_t> first(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return std::span(bytes.data(), std::min(n, bytes.size()));
}

// Builds the 12-byte IPv4 pseudo-header that TCP and UDP checksums cover: source at 0-3,
// destination at 4-7, a zero byte at 8, the protocol at 9 and the length big-endian at 10-11. Only
// the first four address bytes are copied. For protocol 6 and length 28 the tail reads 00 06 00
// 1c.
std::array<std::uint8_t, 12> pseudo_header(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                           std::uint16_t length) {
  std::array<std::uint8_t, 12> p{};
  std::copy_n(src.bytes.begin(), 4, p.begin());
  std::copy_n(dst.bytes.begin(), 4, p.begin() + 4);
  p[9] = protocol;
  p[10] = static_cast<std::uint8_t>(length >> 8);
  p[11] = static_cast<std::uint8_t>(length);
  return p;
}

TEST(Checksum, GivesTheRfc1071Example) {
  // RFC 1071's worked example: the words sum to 0xddf2, so the checksum is its complement.
  EXPECT_EQ(packet::internet_checksum(hex("00 01 f2 03 f4 f5 f6 f7")), 0x220d);
  // An odd length pads the last byte as the high half of a word.
  EXPECT_EQ(packet::internet_checksum(hex("01")), 0xfeff);
  // With no words the sum is 0, and its complement is 0xffff.
  EXPECT_EQ(packet::internet_checksum({}), 0xffff);
}

// For each protocol, probe i has ttl i / nqueries + 1, query i % nqueries and key i. TTLs form the
// outer loop and queries the inner one, and the key counts across both.
TEST(BuildProbes, OrdersByTtlThenQueryWithRunningKeys) {
  for (auto protocol : {VantrelProtocol::Icmp, VantrelProtocol::Tcp, VantrelProtocol::Udp}) {
    // Both ports are passed for every protocol, and ICMP accepts them without complaint.
    auto probes = build_probes(kSrc, kDst, protocol, config(3, 2), 33434, 443);
    ASSERT_TRUE(probes) << probes.error().display();
    ASSERT_EQ(probes->size(), 6u);
    // Rows are {ttl, query_index, payload key}. With 3 queries, probe 4 is ttl 2, query 1, key 4.
    const std::uint32_t expected[6][3] = {{1, 0, 0}, {1, 1, 1}, {1, 2, 2}, {2, 0, 3}, {2, 1, 4}, {2, 2, 5}};
    for (std::size_t i = 0; i < 6; ++i) {
      const Probe& p = (*probes)[i];
      EXPECT_EQ(p.ttl, expected[i][0]);
      EXPECT_EQ(p.query_index, expected[i][1]);
      ASSERT_TRUE(p.identifiers.payload);
      EXPECT_EQ(p.identifiers.payload->identifier, expected[i][2]);
      EXPECT_EQ(p.protocol, protocol);
      EXPECT_FALSE(p.sent_at);
      EXPECT_EQ(p.source.ip, kSrc);
      EXPECT_EQ(p.destination.ip, kDst);
    }
  }
}

TEST(BuildProbes, KeyWrapsAfter65535) {
  // 300 queries over 255 TTLs make 76500 probes, more than a 16-bit key can number. Index 65536 is
  // 218 full TTLs of 300 (65400) plus 136, so it has ttl 219 and query 136, and its key, 65536
  // modulo 65536, is 0.
  auto probes = build_probes(kSrc, kDst, VantrelProtocol::Udp, config(300, 255), 1, 2);
  ASSERT_TRUE(probes);
  ASSERT_EQ(probes->size(), 76500u);
  // The 65537th probe (index 65536) is ttl 219, query 136.
  const Probe& wrapped = (*probes)[65536];
  EXPECT_EQ(wrapped.ttl, 219);
  EXPECT_EQ(wrapped.query_index, 136u);
  EXPECT_EQ(wrapped.identifiers.payload->identifier, 0);
  EXPECT_EQ((*probes)[65535].identifiers.payload->identifier, 65535);
  // to_hex spends three characters per byte, so offset 24 is byte 8: the UDP payload's 0x42 byte
  // followed by the key 00 00 in big-endian.
  EXPECT_EQ(to_hex(first(wrapped.bytes, 11)).substr(24), "42 00 00");
}

// nqueries 0 or max_ttl 0 gives success with an empty list, even for TCP and UDP with no ports at
// all.
TEST(BuildProbes, EmptyWhenNothingToProbe) {
  for (auto protocol : {VantrelProtocol::Icmp, VantrelProtocol::Tcp, VantrelProtocol::Udp}) {
    for (auto c : {config(0, 30), config(3, 0)}) {
      // Not even the missing ports are noticed when nothing is built.
      auto probes = build_probes(kSrc, kDst, protocol, c, std::nullopt, std::nullopt);
      ASSERT_TRUE(probes);
      EXPECT_TRUE(probes->empty());
    }
  }
}

// Each row must fail with exactly this display text. A missing port is an Operational error naming
// the port, with sport checked before dport. An IPv6 address on TCP or UDP is a Programming error
// naming source or destination. When a row has both problems, the port error is reported.
TEST(BuildProbes, Failures) {
  const IpAddress v6 = ip("2001:db8::1");
  struct Case {
    VantrelProtocol protocol;
    IpAddress src, dst;
    std::optional<std::uint16_t> sport, dport;
    std::string display;
  } cases[] = {
      {VantrelProtocol::Tcp, kSrc, kDst, std::nullopt, 80, "Operational error: Invalid port specified: sport"},
      {VantrelProtocol::Udp, kSrc, kDst, std::nullopt, std::nullopt, "Operational error: Invalid port specified: sport"},
      {VantrelProtocol::Udp, kSrc, kDst, 80, std::nullopt, "Operational error: Invalid port specified: dport"},
      {VantrelProtocol::Tcp, v6, v6, 1, 2, "Programming error: Unexpected internal error: Source IP must be IPv4"},
      {VantrelProtocol::Udp, v6, kDst, 1, 2, "Programming error: Unexpected internal error: Source IP must be IPv4"},
      {VantrelProtocol::Tcp, kSrc, v6, 1, 2, "Programming error: Unexpected internal error: Destination IP must be IPv4"},
      {VantrelProtocol::Udp, kSrc, v6, 1, 2, "Programming error: Unexpected internal error: Destination IP must be IPv4"},
      // The ports are looked at before the addresses.
      {VantrelProtocol::Tcp, v6, v6, std::nullopt, 2, "Operational error: Invalid port specified: sport"},
  };
  for (const auto& c : cases) {
    // config(1, 3) would otherwise yield three probes, so each failure comes only from the ports
    // or the addresses.
    auto probes = build_probes(c.src, c.dst, c.protocol, config(1, 3), c.sport, c.dport);
    ASSERT_FALSE(probes) << c.display;
    EXPECT_EQ(probes.error().display(), c.display);
  }
}

TEST(BuildProbes, IcmpIgnoresPortsAndTakesIpv6) {
  auto probes = build_probes(ip("2001:db8::2"), ip("2001:db8::1"), VantrelProtocol::Icmp, config(1, 2), 1000, 2000);
  ASSERT_TRUE(probes);
  ASSERT_EQ(probes->size(), 2u);
  for (const auto& p : *probes) {
    EXPECT_EQ(p.source.port, 0);
    EXPECT_EQ(p.destination.port, 0);
    EXPECT_TRUE(p.destination.ip.v6);
  }
  // The same bytes as towards an IPv4 target.
  EXPECT_EQ((*probes)[1].bytes, packet::icmp::create_probe(kSrc, kDst, 0, 2, 1).bytes);
}

TEST(IcmpProbe, MatchesTheDocumentedBytes) {
  // The arguments are query 4, ttl 5 and key 0x0102. The 1000-byte message holds type 8 and code
  // 0, the key as identifier at bytes 4-5, the ttl as sequence at 6-7, the 0x42 byte at 8, the key
  // again at 9-10, and zeros to the end.
  const Probe p = packet::icmp::create_probe(kSrc, kDst, 4, 5, 0x0102);
  ASSERT_EQ(p.bytes.size(), 1000u);
  const std::string start = to_hex(first(p.bytes, 11));
  EXPECT_EQ(start.substr(0, 5), "08 00");
  EXPECT_EQ(start.substr(12), "01 02 00 05 42 01 02");
  EXPECT_TRUE(std::all_of(p.bytes.begin() + 11, p.bytes.end(), [](std::uint8_t b) { return b == 0; }));
  // The checksum at bytes 2-3 is verified only through the whole message summing to all ones.
  EXPECT_TRUE(sums_to_all_ones({p.bytes}));
  // The header identifier pairs the key with the ttl, the values placed in the identifier and
  // sequence fields.
  EXPECT_EQ(p.identifiers.header, HeaderIdentifier(IcmpHeaderIdentifier{0x0102, 5}));
  EXPECT_EQ(p.identifiers.payload, PayloadIdentifier{0x0102});
  EXPECT_EQ(p.query_index, 4u);
  EXPECT_EQ(p.ttl, 5);
}

TEST(TcpProbe, MatchesTheDocumentedBytes) {
  // The arguments are query 0, ttl 7, ports 33434 and 443, and key 0x0102. The 28 bytes are a
  // 20-byte header plus 8 payload bytes. The header holds ports 82 9a and 01 bb, the key as
  // sequence number, ack 0, 0x50 for a five-word data offset, 0x02 for SYN and window ffff.
  auto p = tcp::create_probe(kSrc, kDst, 0, 7, 33434, 443, 0x0102);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->bytes.size(), 28u);
  EXPECT_EQ(to_hex(first(p->bytes, 16)), "82 9a 01 bb 00 00 01 02 00 00 00 00 50 02 ff ff");
  // Bytes 16-17, the checksum, are skipped. From byte 18 come the zero urgent pointer and the
  // payload: 0x42, the key, then five zeros.
  EXPECT_EQ(to_hex(std::span(p->bytes).subspan(18)), "00 00 42 01 02 00 00 00 00 00");
  const auto pseudo = pseudo_header(kSrc, kDst, 6, 28);
  EXPECT_TRUE(sums_to_all_ones({pseudo, p->bytes}));
  // The header identifier pairs the key with the checksum actually written, so the test reads that
  // checksum back instead of computing it.
  const std::uint16_t written = packet::get_u16(&p->bytes[16]);
  EXPECT_EQ(p->identifiers.header, HeaderIdentifier(TcpHeaderIdentifier{0x0102, written}));
  EXPECT_EQ(p->identifiers.payload, PayloadIdentifier{0x0102});
  EXPECT_EQ(p->source, (SocketAddress{kSrc, 33434}));
  EXPECT_EQ(p->destination, (SocketAddress{kDst, 443}));
}

TEST(UdpProbe, MatchesTheDocumentedBytes) {
  // Keys 0 and 0xFFFF are the ends of the 16-bit range, and 0x0102 has distinct bytes, so byte
  // order shows.
  for (std::uint16_t key : {0, 0x0102, 0xFFFF}) {
    auto p = udp::create_probe(kSrc, kDst, 2, 9, 33434, 33435, key);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->bytes.size(), 16u);
    const std::string k = to_hex(std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(key >> 8),
                                                             static_cast<std::uint8_t>(key)});
    // Ports 33434 and 33435 appear as 82 9a and 82 9b, followed by a UDP length of 0x0010, the
    // full 16 bytes.
    EXPECT_EQ(to_hex(first(p->bytes, 6)), "82 9a 82 9b 00 10");
    EXPECT_EQ(to_hex(std::span(p->bytes).subspan(8)), "42 " + k + " 00 00 00 00 00");
    const auto pseudo = pseudo_header(kSrc, kDst, 17, 16);
    EXPECT_TRUE(sums_to_all_ones({pseudo, p->bytes}));
    // The UDP header identifier is the checksum at bytes 6-7 alone.
    EXPECT_EQ(p->identifiers.header, HeaderIdentifier(UdpHeaderIdentifier{packet::get_u16(&p->bytes[6])}));
  }
}

TEST(Framing, WrapsEachProbeInIpv4AndEthernet) {
  const MacAddress src_mac = {0x02, 0, 0, 0, 0, 1};
  const MacAddress dst_mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  auto probes = build_probes(kSrc, kDst, VantrelProtocol::Icmp, config(1, 1), std::nullopt, std::nullopt);
  auto tcp = tcp::create_probe(kSrc, kDst, 0, 64, 1, 2, 3);
  auto udp = udp::create_probe(kSrc, kDst, 0, 255, 1, 2, 3);
  struct Case {
    Probe probe;
    std::uint8_t protocol;
    std::size_t packet, frame;
  } cases[] = {{(*probes)[0], 1, 1020, 1034}, {*tcp, 6, 48, 62}, {*udp, 17, 36, 50}};
  for (const auto& c : cases) {
    const auto packet = injection::build_ipv4_packet(c.probe.source.ip, c.probe.destination.ip,
                                                     protocol_number(c.probe.protocol), c.probe.ttl, c.probe.bytes);
    ASSERT_EQ(packet.size(), c.packet);
    // Version 4 with a five-word header, so the header carries no options.
    EXPECT_EQ(packet[0], 0x45);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet::get_u16(&packet[2]), c.packet);
    EXPECT_EQ(to_hex(std::span(packet).subspan(4, 4)), "00 00 40 00");  // identification 0, don't fragment
    EXPECT_EQ(packet[8], c.probe.ttl);
    EXPECT_EQ(packet[9], c.protocol);
    EXPECT_EQ(to_hex(std::span(packet).subspan(12, 8)), "c0 00 02 0a c6 33 64 07");
    // The header checksum is valid when the 20 header bytes sum to all ones.
    EXPECT_TRUE(sums_to_all_ones({std::span(packet).first(20)}));
    EXPECT_TRUE(std::equal(c.probe.bytes.begin(), c.probe.bytes.end(), packet.begin() + 20));

    // With false the frame is IPv4: destination MAC first, then source MAC, EtherType 08 00, and
    // the packet unchanged.
    const auto frame = injection::build_ethernet_frame(packet, false, src_mac, dst_mac);
    ASSERT_EQ(frame.size(), c.frame);
    EXPECT_EQ(to_hex(first(frame, 14)), "00 1a 2b 3c 4d 5e 02 00 00 00 00 01 08 00");
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame.begin() + 14));
  }
  // With true the EtherType is 86 dd, and the single payload byte is copied as given.
  const auto v6 = injection::build_ethernet_frame(hex("60"), true, src_mac, dst_mac);
  EXPECT_EQ(to_hex(v6), "00 1a 2b 3c 4d 5e 02 00 00 00 00 01 86 dd 60");
}

}  // namespace
}  // namespace vantrel::probes_test
