// Frames as the receive phase reads them, crafted byte by byte: which ones yield a reply, with
// which addresses and identifiers, and what is logged for the others.
#include <gtest/gtest.h>

#include "runtime/src/utils/log.hpp"
#include "vantrel/lib/src/packet/checksum.hpp"
#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/packet/probes.hpp"
#include "vantrel/lib/src/packet/reply_identifiers.hpp"
#include "vantrel/lib/src/strategies/injection/reply_frame.hpp"
#include "vantrel/lib/tests/unit/support.hpp"

namespace vantrel::reply_frame_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::hex;
using testing::ip;

// kUs sends the probes, kTarget is probed, and kRouter is the source of the time-exceeded cases
// below.
const IpAddress kUs = ip("192.0.2.10");
const IpAddress kTarget = ip("198.51.100.7");
const IpAddress kRouter = ip("203.0.113.1");
const MacAddress kMacA = {2, 0, 0, 0, 0, 0xa};
const MacAddress kMacB = {2, 0, 0, 0, 0, 0xb};

// Joins the spans, in order, into one byte vector.
Bytes cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies at most n bytes, clamped to the size, so asking past the end returns the whole vector.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

Bytes ipv4(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol, const Bytes& payload) {
  return injection::build_ipv4_packet(src, dst, protocol, 64, payload);
}

// Builds an IPv4 frame with kMacA as source and kMacB as destination, then overwrites bytes 12-13,
// so the same helper can make IPv6, VLAN and ARP frames.
Bytes ethernet(const Bytes& packet, std::uint16_t ethertype = kEtherTypeIpv4) {
  auto frame = injection::build_ethernet_frame(packet, false, kMacA, kMacB);
  packet::put_u16(&frame[12], ethertype);
  return frame;
}

// An ICMP error message of `type` quoting `quoted`.
Bytes icmp_error(std::uint8_t type, const Bytes& quoted) {
  // The 8-byte ICMP header is all zeros except the type, so its checksum field stays 0, yet the
  // tables still expect replies from such messages.
  Bytes m = cat({hex("00 00 00 00 00 00 00 00"), quoted});
  m[0] = type;
  return m;
}
Bytes with_type(Bytes m, std::uint8_t type) {
  m[0] = type;
  return m;
}

// The IPv4 packet of a sent probe, as a router quotes it.
Bytes sent_packet(const Probe& p) {
  // Gives the whole probe as it went out, with TTL 1. The tables cut it with first() to 28 bytes,
  // the 20-byte IPv4 header plus 8, for short quotes.
  return injection::build_ipv4_packet(p.source.ip, p.destination.ip, protocol_number(p.protocol), 1, p.bytes);
}

Bytes ipv6(const IpAddress& src, const IpAddress& dst, std::uint8_t next, const Bytes& payload) {
  // Builds a fixed 40-byte IPv6 header: 0x60 for version 6, payload length at 4-5, next header at
  // 6, hop limit 64 at 7, source at 8-23 and destination at 24-39. All of each address's bytes are
  // copied, so both addresses must be IPv6.
  Bytes h(40, 0);
  h[0] = 0x60;
  packet::put_u16(&h[4], static_cast<std::uint16_t>(payload.size()));
  h[6] = next;
  h[7] = 64;
  std::copy(src.bytes.begin(), src.bytes.end(), h.begin() + 8);
  std::copy(dst.bytes.begin(), dst.bytes.end(), h.begin() + 24);
  return cat({h, payload});
}

// Each probe has ttl 3 and its own key, so each expected identifier points to one probe. 0x0203 is
// 515 in decimal, as the log test expects.
const Probe kIcmp = packet::icmp::create_probe(kUs, kTarget, 0, 3, 0x0102);
const Probe kUdp = *udp::create_probe(kUs, kTarget, 0, 3, 33434, 33435, 0x0203);
const Probe kTcp = *tcp::create_probe(kUs, kTarget, 0, 3, 40000, 443, 0x0304);

// Each case has a name for failure output, the frame and the expected result. last_message is
// checked only when no reply is expected.
struct Case {
  const char* name;
  Bytes frame;
  // Expected reply (nullopt: none), and for none the message logged last.
  std::optional<ReplyFrame> reply;
  std::string last_message;
};

// Every reply expected in these tables has port 0 on both ends.
std::optional<ReplyFrame> reply(const IpAddress& src, const IpAddress& dst, std::optional<PayloadIdentifier> payload,
                                std::optional<HeaderIdentifier> header) {
  return ReplyFrame{{src, 0}, {dst, 0}, {payload, header}};
}
// The same, read from an echo reply rather than from an error's quote.
std::optional<ReplyFrame> echo(const IpAddress& src, const IpAddress& dst, std::optional<PayloadIdentifier> payload,
                               std::optional<HeaderIdentifier> header) {
  // The trailing true marks a reply read from an echo reply. Otherwise it matches reply().
  return ReplyFrame{{src, 0}, {dst, 0}, {payload, header}, true};
}

// An echo reply of 7 bytes is filtered without error, while 3 bytes of ICMP already fail at the
// IPv4 step. Echo requests, including our own, are filtered. A bare TCP or UDP packet in either
// direction is not read as a reply.
TEST(ReplyFrame, Ipv4Table) {
  // These are the checksums the probes wrote, at UDP bytes 6-7 and TCP bytes 16-17, and the
  // expected header identifiers reuse them.
  const std::uint16_t udp_sum = packet::get_u16(&kUdp.bytes[6]);
  const std::uint16_t tcp_sum = packet::get_u16(&kTcp.bytes[16]);
  // An echo reply from the target: the probe's bytes with type 0.
  const Bytes echo_reply = with_type(kIcmp.bytes, 0);
  // A TCP probe with a data offset of six words: the payload key moves behind the option.
  Bytes tcp_option = cat({first(kTcp.bytes, 20), hex("01 01 01 01"), std::span(kTcp.bytes).subspan(20)});
  // 0x60 sets a data offset of 6 words, 24 bytes, so the reader must find the key at byte 24
  // instead of 20. The checksum is not redone after the option is inserted, yet the expected
  // identifier still carries tcp_sum, so the reader takes the written field as it stands.
  tcp_option[12] = 0x60;
  // An IPv4 header with one option word before the ICMP message.
  Bytes with_options = ipv4(kTarget, kUs, 1, cat({hex("01 01 01 01"), echo_reply}));
  // 0x46 announces a 24-byte header. build_ipv4_packet counted the option word as payload, so the
  // total length already covers it and the ICMP message starts at byte 24.
  with_options[0] = 0x46;
  // An echo reply of 8 bytes padded to the Ethernet minimum with bytes that look like a key.
  Bytes short_reply = ipv4(kTarget, kUs, 1, first(echo_reply, 8));
  // The IPv4 packet is 20 + 8 = 28 bytes and its frame 42, and the 18 appended bytes bring the
  // frame to 60. The reader stops at the IPv4 total length, so the payload key stays empty while
  // the 8-byte header still yields the header identifier.
  Bytes padded = cat({ethernet(short_reply), hex("42 00 07 42 00 07 42 00 07 42 00 07 42 00 07 42 00 07")});

  // In a quote cut to 28 bytes, the 20-byte quoted header leaves only 8 probe bytes. These are
  // enough for the ICMP identifier and sequence and for the UDP checksum at 6-7. They do not reach
  // the payload key at 8-10 or the TCP checksum at 16-17, so a cut TCP quote is kept with no
  // identifiers. The quoted packet's declared length also bounds the quote, so the appended 42 00
  // 09 is ignored.
  const Case cases[] = {
      {"echo reply from the target", ethernet(ipv4(kTarget, kUs, 1, echo_reply)),
       echo(kTarget, kUs, PayloadIdentifier{0x0102}, IcmpHeaderIdentifier{0x0102, 3}), ""},
      {"echo reply of 7 bytes", ethernet(ipv4(kTarget, kUs, 1, first(echo_reply, 7))), std::nullopt,
       "ICMP packet filtered out by processor (no correlation key or wrong type)"},
      {"padding is not read as the key", padded, echo(kTarget, kUs, std::nullopt, IcmpHeaderIdentifier{0x0102, 3}),
       ""},
      {"IPv4 options before the message", ethernet(with_options),
       echo(kTarget, kUs, PayloadIdentifier{0x0102}, IcmpHeaderIdentifier{0x0102, 3}), ""},
      {"time exceeded quoting 8 bytes of an ICMP probe",
       ethernet(ipv4(kRouter, kUs, 1, icmp_error(11, first(sent_packet(kIcmp), 28)))),
       reply(kRouter, kUs, std::nullopt, IcmpHeaderIdentifier{0x0102, 3}), ""},
      {"time exceeded quoting the whole ICMP probe",
       ethernet(ipv4(kRouter, kUs, 1, with_type(icmp_error(11, sent_packet(kIcmp)), 11))),
       reply(kRouter, kUs, PayloadIdentifier{0x0102}, IcmpHeaderIdentifier{0x0102, 3}), ""},
      {"unreachable quoting 8 bytes of a UDP probe",
       ethernet(ipv4(kTarget, kUs, 1, with_type(icmp_error(3, first(sent_packet(kUdp), 28)), 3))),
       reply(kTarget, kUs, std::nullopt, UdpHeaderIdentifier{udp_sum}), ""},
      {"time exceeded quoting the whole UDP probe",
       ethernet(ipv4(kRouter, kUs, 1, with_type(icmp_error(11, sent_packet(kUdp)), 11))),
       reply(kRouter, kUs, PayloadIdentifier{0x0203}, UdpHeaderIdentifier{udp_sum}), ""},
      {"time exceeded quoting 8 bytes of a TCP probe: kept, nothing usable",
       ethernet(ipv4(kRouter, kUs, 1, with_type(icmp_error(11, first(sent_packet(kTcp), 28)), 11))),
       reply(kRouter, kUs, std::nullopt, std::nullopt), ""},
      {"time exceeded quoting the whole TCP probe",
       ethernet(ipv4(kRouter, kUs, 1, with_type(icmp_error(11, sent_packet(kTcp)), 11))),
       reply(kRouter, kUs, PayloadIdentifier{0x0304}, TcpHeaderIdentifier{0x0304, tcp_sum}), ""},
      {"quoted TCP with an option word",
       ethernet(ipv4(kRouter, kUs, 1,
                     with_type(icmp_error(11, injection::build_ipv4_packet(kUs, kTarget, 6, 1, tcp_option)), 11))),
       reply(kRouter, kUs, PayloadIdentifier{0x0304}, TcpHeaderIdentifier{0x0304, tcp_sum}), ""},
      {"quoted packet cut at its declared length",
       ethernet(ipv4(kRouter, kUs, 1,
                     with_type(icmp_error(11, cat({injection::build_ipv4_packet(kUs, kTarget, 17, 1, first(kUdp.bytes, 8)),
                                                   hex("42 00 09")})),
                               11))),
       reply(kRouter, kUs, std::nullopt, UdpHeaderIdentifier{udp_sum}), ""},
      {"quoted echo reply counts as an echo",
       ethernet(ipv4(kRouter, kUs, 1,
                     with_type(icmp_error(11, injection::build_ipv4_packet(kUs, kTarget, 1, 1, echo_reply)), 11))),
       reply(kRouter, kUs, PayloadIdentifier{0x0102}, IcmpHeaderIdentifier{0x0102, 3}), ""},
      {"quoted ICMP that is no echo: kept, nothing usable",
       ethernet(ipv4(kRouter, kUs, 1,
                     with_type(icmp_error(11, injection::build_ipv4_packet(kUs, kTarget, 1, 1, with_type(echo_reply, 13))),
                               11))),
       reply(kRouter, kUs, std::nullopt, std::nullopt), ""},
      {"quoted protocol no probe uses",
       ethernet(ipv4(kRouter, kUs, 1,
                     with_type(icmp_error(11, injection::build_ipv4_packet(kUs, kTarget, 47, 1, kUdp.bytes)), 11))),
       std::nullopt, "ICMP packet filtered out by processor (no correlation key or wrong type)"},
      {"our own echo request", ethernet(ipv4(kUs, kTarget, 1, kIcmp.bytes)), std::nullopt,
       "ICMP packet filtered out by processor (no correlation key or wrong type)"},
      {"our own UDP probe", ethernet(sent_packet(kUdp)), std::nullopt, "IPv4 packet with unsupported L4 protocol"},
      {"a TCP answer of the target", ethernet(ipv4(kTarget, kUs, 6, kTcp.bytes)), std::nullopt,
       "IPv4 packet with unsupported L4 protocol"},
      {"unreachable of 6 bytes", ethernet(ipv4(kRouter, kUs, 1, hex("03 01 00 00 00 00"))), std::nullopt,
       "Failed to process ICMP packet"},
      {"unreachable quoting 12 bytes",
       ethernet(ipv4(kRouter, kUs, 1, with_type(icmp_error(3, first(sent_packet(kUdp), 12)), 3))), std::nullopt,
       "Failed to process ICMP packet"},
      {"ICMP message of 3 bytes", ethernet(ipv4(kRouter, kUs, 1, hex("0b 00 00"))), std::nullopt,
       "Failed to parse IPv4 packet"},
      {"IPv4 packet of 19 bytes", ethernet(first(ipv4(kRouter, kUs, 1, echo_reply), 19)), std::nullopt,
       "Failed to parse IPv4 packet from Ethernet payload"},
      {"frame of 13 bytes", first(ethernet(ipv4(kTarget, kUs, 1, echo_reply)), 13), std::nullopt,
       "Failed to parse Ethernet packet"},
      {"VLAN-tagged frame", ethernet(cat({hex("00 05 08 00"), ipv4(kTarget, kUs, 1, echo_reply)}), kEtherTypeVlan),
       std::nullopt, "Ignoring non-IP packet"},
      {"ARP frame", ethernet(Bytes(28, 0), kEtherTypeArp), std::nullopt, "Ignoring non-IP packet"},
  };
  // A fresh Capture per case keeps earlier events out of events(). Frames too short for Ethernet
  // (14 bytes) or IPv4 (20), and ICMP errors too short for their 8-byte header or a 20-byte quoted
  // header, log parse failures. Other protocols and non-IP EtherTypes, VLAN-tagged ones included,
  // are logged and dropped.
  for (const auto& c : cases) {
    tarnwick::log::Capture capture;
    const auto got = injection::read_reply_frame(c.frame);
    EXPECT_EQ(got, c.reply) << c.name;
    if (!c.reply) {
      const auto events = capture.events();
      // Each case without a reply must leave at least one event, and the last one names the
      // failing step under the receive target.
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back().message, c.last_message) << c.name;
      EXPECT_EQ(events.back().target, "vantrel::strategies::injection::receive") << c.name;
    }
  }
}

// Each failing step logs its message once, with an error field naming the kind. A 12-byte quote is
// an Ipv4ParseError because the quoted header needs 20 bytes. The 3-byte message fails as
// IcmpParseError although the IPv4 step logs it.
TEST(ReplyFrame, ParseFailuresNameTheirError) {
  const struct {
    Bytes frame;
    const char* message;
    const char* error;
  } cases[] = {
      {ethernet(ipv4(kRouter, kUs, 1, hex("03 01 00 00 00 00"))), "Failed to process ICMP packet",
       "Operational(IcmpParseError)"},
      {ethernet(ipv4(kRouter, kUs, 1, icmp_error(3, first(sent_packet(kUdp), 12)))), "Failed to process ICMP packet",
       "Operational(Ipv4ParseError)"},
      {ethernet(ipv4(kRouter, kUs, 1, hex("0b 00 00"))), "Failed to parse IPv4 packet", "Operational(IcmpParseError)"},
  };
  for (const auto& c : cases) {
    tarnwick::log::Capture capture;
    EXPECT_FALSE(injection::read_reply_frame(c.frame));
    const auto events = capture.with_message(c.message);
    ASSERT_EQ(events.size(), 1u) << c.message;
    ASSERT_TRUE(events[0].field("error"));
    EXPECT_EQ(*events[0].field("error"), c.error);
  }
}

TEST(ReplyFrame, LogsTheStepsOfAReply) {
  tarnwick::log::Capture capture;
  // A full UDP quote from kRouter, which is read as a reply.
  ASSERT_TRUE(injection::read_reply_frame(ethernet(ipv4(kRouter, kUs, 1, icmp_error(11, sent_packet(kUdp))))));
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) messages.push_back(e.message);
  // These are the five steps in order, and a reply logs nothing after the shared processor.
  EXPECT_EQ(messages, (std::vector<std::string>{"Parsed Ethernet packet", "Processing IPv4 packet",
                                                "Parsed IPv4 packet", "Found ICMP protocol in IPv4 packet",
                                                "Processed ICMP packet via shared processor"}));
  const auto parsed = capture.with_message("Parsed IPv4 packet").at(0);
  EXPECT_EQ(*parsed.field("src_ip"), "203.0.113.1");
  // Fields are rendered as text: addresses dotted, the protocol in decimal, and the source with
  // port 0 after a colon.
  EXPECT_EQ(*parsed.field("protocol"), "1");
  const auto done = capture.with_message("Processed ICMP packet via shared processor").at(0);
  EXPECT_EQ(*done.field("src"), "203.0.113.1:0");
  // Key 0x0203 prints as 515, and the UDP checksum is also printed in decimal.
  EXPECT_EQ(*done.field("identifiers"),
            "VantrelIdentifiers { payload: Some(PayloadIdentifier { identifier: 515 }), header: Some(Udp { checksum: " +
                std::to_string(packet::get_u16(&kUdp.bytes[6])) + " }) }");
}

TEST(ReplyFrame, Ipv6Table) {
  const IpAddress us = ip("2001:db8::10");
  const IpAddress target = ip("2001:db8:1::7");
  const IpAddress router = ip("2001:db8::1");
  // The ICMP probe is built from IPv6 addresses. Its type is then set to 128 for an echo request
  // and 129 for the reply, and the rest, checksum included, is left as built.
  const Probe probe = packet::icmp::create_probe(us, target, 0, 4, 0x0405);
  Bytes request = probe.bytes;
  request[0] = 128;
  const Bytes echo_reply = with_type(request, 129);
  // Next header 58 is ICMPv6. This is the request as a hop quotes it, with 40 header bytes before
  // the message.
  const Bytes quoted = ipv6(us, target, 58, request);
  auto frame6 = [](const Bytes& packet) { return ethernet(packet, kEtherTypeIpv6); };
  // Unlike IPv4, a 4-byte echo reply is kept as an echo with no identifiers. Types 3 and 1 are
  // ICMPv6 time exceeded and unreachable. A quote cut to 48 bytes (40 plus 8) yields only the
  // header identifier, and 39 bytes cannot hold the quoted header. A packet shorter than its own
  // 40-byte header logs nothing further, so the last event is the Ethernet one.
  const Case cases[] = {
      {"echo reply", frame6(ipv6(target, us, 58, echo_reply)),
       echo(target, us, PayloadIdentifier{0x0405}, IcmpHeaderIdentifier{0x0405, 4}), ""},
      {"echo reply of 4 bytes: kept, nothing usable", frame6(ipv6(target, us, 58, first(echo_reply, 4))),
       echo(target, us, std::nullopt, std::nullopt), ""},
      {"time exceeded quoting 8 bytes of the echo request",
       frame6(ipv6(router, us, 58, with_type(icmp_error(3, first(quoted, 48)), 3))),
       reply(router, us, std::nullopt, IcmpHeaderIdentifier{0x0405, 4}), ""},
      {"unreachable quoting the whole request", frame6(ipv6(target, us, 58, with_type(icmp_error(1, quoted), 1))),
       reply(target, us, PayloadIdentifier{0x0405}, IcmpHeaderIdentifier{0x0405, 4}), ""},
      {"quoted packet of 39 bytes", frame6(ipv6(router, us, 58, with_type(icmp_error(3, first(quoted, 39)), 3))),
       std::nullopt, "Failed to process ICMPv6 packet"},
      {"our own echo request", frame6(ipv6(us, target, 58, request)), std::nullopt,
       "ICMPv6 packet filtered out by processor (no correlation key or wrong type)"},
      {"another next header", frame6(ipv6(target, us, 17, kUdp.bytes)), std::nullopt,
       "IPv6 packet with unsupported L4 protocol"},
      {"ICMPv6 message of 3 bytes", frame6(ipv6(target, us, 58, hex("81 00 00"))), std::nullopt,
       "Failed to parse IPv6 packet"},
      {"IPv6 packet of 30 bytes: dropped without a word", frame6(first(ipv6(target, us, 58, echo_reply), 30)),
       std::nullopt, "Parsed Ethernet packet"},
  };
  for (const auto& c : cases) {
    tarnwick::log::Capture capture;
    EXPECT_EQ(injection::read_reply_frame(c.frame), c.reply) << c.name;
    if (!c.reply) {
      const auto events = capture.events();
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back().message, c.last_message) << c.name;
    }
  }
  // Called directly, the processor reports the short quote as an IPv6 parse failure, while the
  // frame path logs it as failing to process ICMPv6.
  EXPECT_EQ(icmpv6::process(with_type(icmp_error(3, first(quoted, 39)), 3)).error().display(),
            "Operational error: Failed to parse IPv6 packet");
}

// A 7-byte time-exceeded message is an error for both families, whereas a 7-byte echo reply gives
// no error and no result. Full 8-byte messages of types that answer no probe also give an empty
// result rather than an error.
TEST(Processors, MessagesTooShortForTheirKind) {
  EXPECT_EQ(icmp::process(hex("0b 00 00 00 00 00 00")).error().display(), "Operational error: Failed to parse ICMP packet");
  EXPECT_EQ(icmpv6::process(hex("03 00 00 00 00 00 00")).error().display(),
            "Operational error: Failed to parse ICMP packet");
  EXPECT_EQ(*icmp::process(hex("00 00 00 00 00 00 00")), std::nullopt);
  EXPECT_EQ(*icmp::process(hex("05 00 00 00 00 00 00 00")), std::nullopt);  // a redirect answers no probe
  EXPECT_EQ(*icmpv6::process(hex("87 00 00 00 00 00 00 00")), std::nullopt);
}

}  // namespace
}  // namespace vantrel::reply_frame_test
