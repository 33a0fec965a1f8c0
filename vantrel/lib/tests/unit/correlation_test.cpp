// Pairing replies with probes, the paths assembled from the pairs, and the JSON the service
// writes for them.
#include <gtest/gtest.h>

#include "desktop/vornhelm/src/models/vantrel_json.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "vantrel/lib/src/packet/probes.hpp"
#include "vantrel/lib/src/strategies/common/build_probes.hpp"
#include "vantrel/lib/src/strategies/common/correlation.hpp"
#include "vantrel/lib/tests/unit/support.hpp"

namespace vantrel::correlation_test {
namespace {

using namespace std::chrono_literals;
using testing::ip;
using MS = IdentifierMatchState;

const IpAddress kUs = ip("192.0.2.10");
const IpAddress kTarget = ip("198.51.100.7");
// Kept an hour past the clock's zero, so a reply timed before its probe (the -5ms case) still lies
// after that zero.
const Instant kT0 = Instant{} + 1h;

// Router n is 203.0.113.n; router(1) also serves as the next hop's gateway in the JSON test.
IpAddress router(int n) { return ipv4(203, 0, 113, static_cast<std::uint8_t>(n)); }

// The probes of a trace as the send step returns them: probe i left at kT0 + i ms.
std::vector<Probe> sent(VantrelProtocol protocol, std::uint32_t nqueries, std::uint8_t max_ttl) {
  // Probes come back ordered by ttl, then query, with ports 33434 and 33435. Each gets a send time
  // i ms after kT0 so replies can be timed from it. build_probes' result is dereferenced, so the
  // config must be accepted.
  VantrelConfig c;
  c.nqueries = nqueries;
  c.max_ttl = max_ttl;
  auto probes = *strategies::common::build_probes(kUs, kTarget, protocol, c, 33434, 33435);
  for (std::size_t i = 0; i < probes.size(); ++i) probes[i].sent_at = kT0 + std::chrono::milliseconds(i);
  return probes;
}

// Both ports are 0; only the sender address and the identifiers matter to matching.
ReceivedPacket reply_packet(const IpAddress& from, std::optional<PayloadIdentifier> payload,
                      std::optional<HeaderIdentifier> header, Instant at) {
  return {at, {from, 0}, {kUs, 0}, {payload, header}};
}

// The reply a hop sends for probe `p`, arriving `after` it left.
ReceivedPacket answer(const Probe& p, const IpAddress& from, std::chrono::nanoseconds after) {
  // Echoes both identifiers the probe sent, so the reply matches by payload and header alike. The
  // probe's send time must be set.
  return reply_packet(from, p.identifiers.payload, p.identifiers.header, *p.sent_at + after);
}

// Matches and builds with a total time of 2 s and 5 ns and no strategy given.
Vantrel assemble(std::vector<Probe> probes, std::vector<ReceivedPacket> packets, std::uint32_t nqueries) {
  auto matched = match_replies(std::move(probes), std::move(packets), std::nullopt, Duration{2, 5});
  auto result = build_result(std::move(matched), nqueries, std::nullopt, kTarget);
  EXPECT_TRUE(result) << result.error().display();
  return *result;
}

std::vector<int> ttls(const Path& p) {
  std::vector<int> out;
  for (const auto& n : p.nodes) out.push_back(n.ip_address ? n.ttl : -n.ttl);  // negative: placeholder
  return out;
}

// A state is Matched when the reply's identifier points at the chosen probe, and SentNotReceived
// when the reply lacks it. It is Mismatched when it names another probe or none. The key decides
// first; the header decides only when the key finds no probe.
TEST(MatchReplies, ChoosesTheProbeAndRecordsTheMatchStates) {
  // ICMP headers carry identifier equal to the key and sequence equal to the ttl, so the ttl 2
  // probe has key 1 and header {1, 2}, and {1, 3} fits no probe.
  const auto icmp = sent(VantrelProtocol::Icmp, 1, 3);  // keys 0, 1, 2; seq = ttl
  const auto udp = sent(VantrelProtocol::Udp, 1, 3);
  const auto tcp = sent(VantrelProtocol::Tcp, 1, 3);
  // tcp1 and udp2 borrow the real checksums of the ttl 2 and ttl 3 probes, so the header-only
  // cases can name them.
  const auto& tcp1 = std::get<TcpHeaderIdentifier>(*tcp[1].identifiers.header);
  const auto& udp2 = std::get<UdpHeaderIdentifier>(*udp[2].identifiers.header);
  // Rows with no ttl expect the reply dropped; their method and states are never compared.
  struct Case {
    const char* name;
    const std::vector<Probe>& probes;
    ReceivedPacket packet;
    std::optional<std::uint8_t> ttl;  // of the chosen probe; none: dropped
    MethodUsed method;
    MS payload, header;
  } cases[] = {
      {"both identifiers back", icmp, reply_packet(router(1), PayloadIdentifier{1}, IcmpHeaderIdentifier{1, 2}, kT0), 2,
       MethodUsed::Payload, MS::Matched, MS::Matched},
      {"payload only", icmp, reply_packet(router(1), PayloadIdentifier{2}, std::nullopt, kT0), 3, MethodUsed::Payload,
       MS::Matched, MS::SentNotReceived},
      {"header only", icmp, reply_packet(router(1), std::nullopt, IcmpHeaderIdentifier{0, 1}, kT0), 1, MethodUsed::Header,
       MS::SentNotReceived, MS::Matched},
      {"a key no probe has falls back to the header", icmp,
       reply_packet(router(1), PayloadIdentifier{77}, IcmpHeaderIdentifier{2, 3}, kT0), 3, MethodUsed::Header,
       MS::Mismatched, MS::Matched},
      {"the key wins over a header of another probe", icmp,
       reply_packet(router(1), PayloadIdentifier{0}, IcmpHeaderIdentifier{2, 3}, kT0), 1, MethodUsed::Payload,
       MS::Matched, MS::Mismatched},
      {"a header of another kind is mismatched", udp, reply_packet(router(1), PayloadIdentifier{1}, IcmpHeaderIdentifier{1, 2}, kT0),
       2, MethodUsed::Payload, MS::Matched, MS::Mismatched},
      {"ICMP header needs id and seq", icmp, reply_packet(router(1), std::nullopt, IcmpHeaderIdentifier{1, 3}, kT0),
       std::nullopt, MethodUsed::Header, MS::NotSent, MS::NotSent},
      {"UDP by checksum", udp, reply_packet(router(1), std::nullopt, UdpHeaderIdentifier{udp2.checksum}, kT0), 3,
       MethodUsed::Header, MS::SentNotReceived, MS::Matched},
      {"TCP by seq and checksum", tcp, reply_packet(router(1), std::nullopt, TcpHeaderIdentifier{1, tcp1.checksum}, kT0), 2,
       MethodUsed::Header, MS::SentNotReceived, MS::Matched},
      {"TCP with another checksum", tcp,
       reply_packet(router(1), std::nullopt, TcpHeaderIdentifier{1, static_cast<std::uint16_t>(tcp1.checksum + 1)}, kT0),
       std::nullopt, MethodUsed::Header, MS::NotSent, MS::NotSent},
      {"TCP derived by seq alone", tcp, reply_packet(router(1), std::nullopt, TcpDerivedHeaderIdentifier{1}, kT0), 2,
       MethodUsed::Header, MS::SentNotReceived, MS::Matched},
      {"TCP derived never fits a UDP probe", udp, reply_packet(router(1), std::nullopt, TcpDerivedHeaderIdentifier{0}, kT0),
       std::nullopt, MethodUsed::Header, MS::NotSent, MS::NotSent},
      {"no identifiers", icmp, reply_packet(router(1), std::nullopt, std::nullopt, kT0), std::nullopt, MethodUsed::Header,
       MS::NotSent, MS::NotSent},
      {"an unknown key and no header", icmp, reply_packet(router(1), PayloadIdentifier{9}, std::nullopt, kT0), std::nullopt,
       MethodUsed::Header, MS::NotSent, MS::NotSent},
  };
  for (const auto& c : cases) {
    // No next hop and a default duration: only the replies are checked here.
    auto out = match_replies(c.probes, {c.packet}, std::nullopt, {});
    // The receive phase keeps exactly the replies that correlation pairs.
    EXPECT_EQ(ProbeIndex(c.probes).pair(c.packet.identifiers).has_value(), c.ttl.has_value()) << c.name;
    if (!c.ttl) {
      EXPECT_TRUE(out.replies.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.replies.size(), 1u) << c.name;
    const auto& r = out.replies[0];
    EXPECT_EQ(r.probe.ttl, *c.ttl) << c.name;
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.payload_match, c.payload) << c.name;
    EXPECT_EQ(r.header_match, c.header) << c.name;
  }
}

// Probes are built by hand with repeated keys and headers, and query_index stands for the
// position, so the chosen probe can be read straight off the result.
TEST(MatchReplies, PairsWithTheFirstProbeInSendOrderByKeyBeforeHeader) {
  // Probe i has query index i; keys and headers repeat across them.
  auto probe = [](std::uint32_t i, std::optional<PayloadIdentifier> key, HeaderIdentifier header) {
    Probe p;
    p.query_index = i;
    p.sent_at = kT0;
    p.identifiers = {key, header};
    return p;
  };
  // Probes 2 and 3 share TCP seq 100, and probe 5 has UDP checksum 100. So a derived seq of 100
  // picks probe 2, the first TCP one, while a UDP checksum of 100 picks probe 5. Probe 4 carries
  // only a derived seq of 200.
  const std::vector<Probe> probes = {
      probe(0, PayloadIdentifier{5}, IcmpHeaderIdentifier{9, 1}),
      probe(1, PayloadIdentifier{7}, IcmpHeaderIdentifier{9, 1}),
      probe(2, PayloadIdentifier{5}, TcpHeaderIdentifier{100, 3}),
      probe(3, std::nullopt, TcpHeaderIdentifier{100, 4}),
      probe(4, std::nullopt, TcpDerivedHeaderIdentifier{200}),
      probe(5, std::nullopt, UdpHeaderIdentifier{100}),
  };
  struct Case {
    const char* name;
    VantrelIdentifiers reply;
    std::optional<std::uint32_t> probe;
    MethodUsed method;
  } cases[] = {
      {"a repeated key: the first", {PayloadIdentifier{5}, std::nullopt}, 0, MethodUsed::Payload},
      {"the key over an earlier probe's header", {PayloadIdentifier{7}, IcmpHeaderIdentifier{9, 1}}, 1, MethodUsed::Payload},
      {"a repeated header: the first", {PayloadIdentifier{8}, IcmpHeaderIdentifier{9, 1}}, 0, MethodUsed::Header},
      {"derived: the first TCP probe of that seq", {std::nullopt, TcpDerivedHeaderIdentifier{100}}, 2, MethodUsed::Header},
      {"derived fits a derived probe", {std::nullopt, TcpDerivedHeaderIdentifier{200}}, 4, MethodUsed::Header},
      {"TCP by seq and checksum", {std::nullopt, TcpHeaderIdentifier{100, 4}}, 3, MethodUsed::Header},
      {"TCP never fits a derived probe", {std::nullopt, TcpHeaderIdentifier{200, 0}}, std::nullopt, MethodUsed::Header},
      {"TCP with a checksum no probe has", {std::nullopt, TcpHeaderIdentifier{100, 5}}, std::nullopt, MethodUsed::Header},
      {"UDP by checksum, not by a TCP seq", {std::nullopt, UdpHeaderIdentifier{100}}, 5, MethodUsed::Header},
      {"ICMP by id and seq together", {std::nullopt, IcmpHeaderIdentifier{1, 9}}, std::nullopt, MethodUsed::Header},
  };
  // The index is const and reused across all cases.
  const ProbeIndex index(probes);
  for (const auto& c : cases) {
    auto pairing = index.pair(c.reply);
    // match_replies over the same probes must pick the same probe and method as the index.
    auto out = match_replies(probes, {ReceivedPacket{kT0, {router(1), 0}, {kUs, 0}, c.reply}}, std::nullopt, {});
    ASSERT_EQ(pairing.has_value(), c.probe.has_value()) << c.name;
    ASSERT_EQ(out.replies.size(), c.probe ? 1u : 0u) << c.name;
    if (!c.probe) continue;
    EXPECT_EQ(pairing->probe, *c.probe) << c.name;
    EXPECT_EQ(pairing->method, c.method) << c.name;
    EXPECT_EQ(out.replies[0].probe.query_index, *c.probe) << c.name;
    EXPECT_EQ(out.replies[0].method, c.method) << c.name;
  }
}

// Without probes every reply is dropped, yet the next hop and total time still pass through
// unchanged.
TEST(MatchReplies, KeepsTheNextHopAndTimeAndDropsAllWithoutProbes) {
  NextHop hop{"eth0", kUs, {2, 0, 0, 0, 0, 1}, router(1), {2, 0, 0, 0, 0, 2}, false};
  auto out = match_replies({}, {reply_packet(router(1), PayloadIdentifier{0}, IcmpHeaderIdentifier{0, 1}, kT0)}, hop,
                           Duration{3, 4});
  EXPECT_TRUE(out.replies.empty());
  EXPECT_EQ(out.next_hop, hop);
  EXPECT_EQ(out.total_time, (Duration{3, 4}));
}

// 3 queries times 8 ttls give 24 probes. Series 0's replies come at ttls 4, 1, 6 and 5. The path
// is sorted by ttl, the gaps at 2 and 3 become placeholders, and it ends at ttl 5, the first
// target node, dropping ttl 6.
TEST(BuildResult, FillsGapsSortsAndCutsAtTheTarget) {
  auto probes = sent(VantrelProtocol::Icmp, 3, 8);  // probe index = (ttl - 1) * 3 + query
  auto at = [&](int ttl, int query) -> const Probe& { return probes[static_cast<std::size_t>((ttl - 1) * 3 + query)]; };
  std::vector<ReceivedPacket> packets = {
      // Series 0: hops 4 and 1, received out of order, and the target at 5 and again at 6.
      answer(at(4, 0), router(4), 4ms),
      answer(at(1, 0), router(1), 1ms),
      answer(at(6, 0), kTarget, 2ms),  // received before the ttl 5 reply...
      answer(at(5, 0), kTarget, 9ms),  // ...and this one last: its rtt is the path's
      // Series 1: one probe answered twice, then ttl 3: no placeholder for ttl 2 (each reply counts;
      // the receive phase hands on one reply a probe, assembly counts what it is given).
      answer(at(1, 1), router(1), 1ms),
      answer(at(1, 1), router(11), 2ms),
      answer(at(3, 1), router(3), 3ms),
      // Series 2: nothing.
  };
  const Vantrel v = assemble(probes, packets, 3);
  ASSERT_EQ(v.paths.size(), 3u);
  EXPECT_EQ(ttls(v.paths[0]), (std::vector<int>{1, -2, -3, 4, 5}));
  EXPECT_EQ(v.paths[0].nodes[4].ip_address, kTarget);
  EXPECT_EQ(v.paths[0].nodes[4].rtt, (Duration{0, 9000000}));
  // The path's rtt is the target node's 9 ms, not the 2 ms of the higher ttl's reply that arrived
  // earlier.
  EXPECT_EQ(v.paths[0].rtt, (Duration{0, 9000000}));
  EXPECT_TRUE(v.paths[0].is_destination_reachable);

  // Both replies to the ttl 1 probe become nodes in arrival order, router 1 then router 11. With
  // no target reached, the path has no rtt.
  EXPECT_EQ(ttls(v.paths[1]), (std::vector<int>{1, 1, 3}));
  EXPECT_EQ(v.paths[1].nodes[0].ip_address, router(1));
  EXPECT_EQ(v.paths[1].nodes[1].ip_address, router(11));
  EXPECT_FALSE(v.paths[1].rtt);
  EXPECT_FALSE(v.paths[1].is_destination_reachable);

  EXPECT_TRUE(v.paths[2].nodes.empty());
  EXPECT_FALSE(v.paths[2].is_destination_reachable);
  // Reachable overall because one of the three paths reached the target.
  EXPECT_TRUE(v.is_destination_reachable);
  // No strategy was passed to build_result, yet the result reports Injection.
  EXPECT_EQ(v.strategy, VantrelStrategy::Injection);
  EXPECT_EQ(v.total_time, (Duration{2, 5}));

  // A placeholder carries only its ttl; address, rtt, ports and context are empty.
  const Node& placeholder = v.paths[0].nodes[1];
  EXPECT_EQ(placeholder, (Node{std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt}));
  const Node& hop = v.paths[0].nodes[0];
  EXPECT_EQ(hop.rtt, (Duration{0, 1000000}));
  // ICMP probes have no ports, so sport and dport stay empty.
  EXPECT_FALSE(hop.sport);
  EXPECT_FALSE(hop.dport);
  EXPECT_EQ(hop.correlation_context,
            (CorrelationContext{MethodUsed::Payload, {IdentifierMatchState::Matched, IdentifierMatchState::Matched}}));
}

// There are as many paths as nqueries even when nothing answered: four empty, unreachable paths.
TEST(BuildResult, NoRepliesGiveEmptyPaths) {
  const Vantrel v = assemble(sent(VantrelProtocol::Udp, 4, 3), {}, 4);
  ASSERT_EQ(v.paths.size(), 4u);
  for (const auto& p : v.paths) {
    EXPECT_TRUE(p.nodes.empty());
    EXPECT_FALSE(p.rtt);
    EXPECT_FALSE(p.is_destination_reachable);
  }
  EXPECT_FALSE(v.is_destination_reachable);
}

TEST(BuildResult, PortsOfTransportProbesAndZeroPorts) {
  auto udp = sent(VantrelProtocol::Udp, 1, 1);
  // Both ports are 0 here, to show zero ports are written as absent rather than as 0.
  auto zero = *udp::create_probe(kUs, kTarget, 0, 1, 0, 0, 5);
  zero.sent_at = kT0;
  // Only one node survives in path 0, and its ports show it is udp[0]'s.
  const Vantrel v = assemble({udp[0], zero}, {answer(udp[0], kTarget, 1ms), answer(zero, kTarget, 1ms)}, 1);
  ASSERT_EQ(v.paths[0].nodes.size(), 1u);  // cut after the target's first node
  EXPECT_EQ(v.paths[0].nodes[0].sport, 33434);
  EXPECT_EQ(v.paths[0].nodes[0].dport, 33435);
  const Vantrel z = assemble({zero}, {answer(zero, router(1), 1ms)}, 1);
  EXPECT_FALSE(z.paths[0].nodes[0].sport);
  EXPECT_FALSE(z.paths[0].nodes[0].dport);
}

// A reply timed 5 ms before its probe left gets rtt zero rather than a negative value.
TEST(BuildResult, ReplyBeforeItsProbeLeftCountsAsZero) {
  auto probes = sent(VantrelProtocol::Icmp, 1, 1);
  const Vantrel v = assemble(probes, {answer(probes[0], router(1), -5ms)}, 1);
  EXPECT_EQ(v.paths[0].nodes[0].rtt, (Duration{0, 0}));
}

// The IPv4-mapped form of the target counts as a different address, so the reply does not make the
// target reachable.
TEST(BuildResult, TargetOfAnotherFamilyIsNotTheTarget) {
  auto probes = sent(VantrelProtocol::Icmp, 1, 1);
  IpAddress mapped = ip("::ffff:198.51.100.7");
  const Vantrel v = assemble(probes, {answer(probes[0], mapped, 1ms)}, 1);
  EXPECT_FALSE(v.is_destination_reachable);
}

// A reply to a probe with no send time cannot be timed, so build_result fails with an internal
// error instead of giving a result.
TEST(BuildResult, AProbeWithoutSendTimeIsADefect) {
  auto probes = sent(VantrelProtocol::Icmp, 1, 1);
  auto reply = answer(probes[0], router(1), 1ms);
  probes[0].sent_at.reset();
  auto result = build_result(match_replies(probes, {reply}, std::nullopt, {}), 1, VantrelStrategy::Injection, kTarget);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Programming error: Unexpected internal error: Sent packet without sent time");
}

// Two queries and three ttls give six probes; probes[5] is ttl 3, query 1, since (3 - 1) * 2 + 1 =
// 5. Path 0 stays empty, and path 1 gets placeholders at ttls 1 and 2, then the target.
TEST(BuildResult, WritesTheJsonForm) {
  auto probes = sent(VantrelProtocol::Udp, 2, 3);
  NextHop hop{"eth0", kUs, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, router(1), {2, 0, 0, 0, 0, 0xff}, false};
  auto matched = match_replies(probes, {answer(probes[5], kTarget, 1500us)}, hop, Duration{1, 250000000});
  auto v = build_result(std::move(matched), 2, std::nullopt, kTarget);
  ASSERT_TRUE(v);
  tarnwick::json::Writer w;
  vornhelm::models::write_vantrel(w, *v);
  // Node rtts are written as seconds (1500 µs as 0.0015), while a path's rtt keeps secs and nanos.
  // total_time of 1 s and 250000000 ns becomes 1.25, and the strategy left unset comes out as
  // Injection.
  EXPECT_EQ(w.str(),
            R"({"next_hop":{"interface":"eth0","src_ip":"192.0.2.10","src_mac":"00:1a:2b:3c:4d:5e",)"
            R"("dst_ip":"203.0.113.1","dst_mac":"02:00:00:00:00:ff","is_direct":false},)"
            R"("paths":[{"nodes":[],"rtt":null,"is_destination_reachable":false},)"
            R"({"nodes":[{"ip_address":null,"rtt":null,"ttl":1,"sport":null,"dport":null,"correlation_context":null},)"
            R"({"ip_address":null,"rtt":null,"ttl":2,"sport":null,"dport":null,"correlation_context":null},)"
            R"({"ip_address":"198.51.100.7","rtt":0.0015,"ttl":3,"sport":33434,"dport":33435,)"
            R"("correlation_context":{"method_used":"Payload","identifier_matches":{"payload":"Matched","header":"Matched"}}}],)"
            R"("rtt":{"secs":0,"nanos":1500000},"is_destination_reachable":true}],)"
            R"("is_destination_reachable":true,"total_time":1.25,"strategy":"Injection"})");
}

}  // namespace
}  // namespace vantrel::correlation_test
