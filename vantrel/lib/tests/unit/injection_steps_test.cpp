// The injection steps on a scripted datalink: neighbour resolution, sending and the receive phase,
// with a manual clock that a read moves on by the time it waited.
#include <gtest/gtest.h>

#include <deque>

#include "vantrel/lib/src/packet/framing.hpp"
#include "vantrel/lib/src/run.hpp"
#include "vantrel/lib/src/strategies/common/build_probes.hpp"
#include "vantrel/lib/src/strategies/injection/arp.hpp"
#include "vantrel/lib/src/strategies/injection/arp_frames.hpp"
#include "vantrel/lib/src/strategies/injection/receive.hpp"
#include "vantrel/lib/src/strategies/injection/send.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::injection_steps_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tarnwick::utils::ManualMonotonicClock;

// Drives the injection strategy's steps against an in-memory datalink whose behaviour a Script
// sets: frames to deliver, read and send failures, the interface list and the gateway the route
// lookup returns. A Fixture ties the Script, a ScriptedDatalink and a TraceSystem together.
// Opening a channel yields a sender and a receiver that share the Script, record sent frames and
// advance the Script's manual clock on every read, so time-outs elapse without real waiting. Tests
// build frames by hand, then call neighbour resolution, send, receive or the whole run, and
// compare results, sent frames, read counts and clock time.
const MacAddress kOwnMac{0x02, 0, 0, 0, 0, 0x01};
const MacAddress kGatewayMac{0x02, 0, 0, 0, 0, 0xfe};
const IpAddress kOwnIp = ipv4(10, 0, 0, 2);
const IpAddress kGateway = ipv4(10, 0, 0, 1);
const IpAddress kTarget = ipv4(198, 51, 100, 7);

// What the scripted link does: frames to hand out (an empty entry: a read that finds nothing and
// waits its whole bound), read errors, and what was sent.
struct Script {
  // Only the receiver advances this clock, so the time that passes in a test is exactly the sum of
  // simulated read waits: 50 µs per delivered frame and up to 100 ms per empty read.
  ManualMonotonicClock clock;
  // Consumed front to back, one entry per successful read; a frame is moved out when read, so an
  // empty deque afterwards proves every frame was read.
  std::deque<std::optional<Bytes>> incoming;
  // Consulted once per read before incoming: true makes that read fail without touching incoming
  // or the clock, false is just popped; once the deque is empty no read fails.
  std::deque<bool> read_fails;
  std::vector<Bytes> sent;
  // Compared with the count of frames already sent, so 0 refuses the first frame and 3 the fourth;
  // SIZE_MAX never matches in practice.
  std::size_t fail_send_at = SIZE_MAX;  // the index of the frame the sender refuses
  // Checked before fail_send_at, making send return an empty outcome instead of an error, a second
  // refusal shape the code under test has to handle.
  bool refuse_all = false;
  // Counts every call to next, failed ones included.
  std::size_t reads = 0;
  int halves_closed = 0;  // senders and receivers destroyed
  // eth0 has a MAC and two IPv4 addresses, lo has no MAC, and v6only has only an IPv6 address, so
  // a test picks the case it needs by interface name.
  std::vector<datalink::Interface> interfaces = {
      {"\\Device\\NPF_eth0", 2, kOwnMac, {{kOwnIp, 24}, {ipv4(10, 9, 9, 9), 8}}},
      {"\\Device\\NPF_lo", 1, std::nullopt, {{ipv4(127, 0, 0, 1), 8}}},
      {"\\Device\\NPF_v6only", 3, kOwnMac, {{*vantrel::parse_ip("2001:db8::2"), 64}}},
  };
  // Returned by the Fixture's route lookup at call time; nullopt means no gateway, which the send
  // step turns into a direct next hop.
  std::optional<IpAddress> gateway = kGateway;
};

class ScriptedSender final : public datalink::FrameSender {
 public:
  explicit ScriptedSender(Script& s) : s_(s) {}
  // Counted in halves_closed so a test can tell when the channel's halves are destroyed.
  ~ScriptedSender() override { ++s_.halves_closed; }
  datalink::SendOutcome send(std::span<const std::uint8_t> frame) override {
    // refuse_all wins over fail_send_at, and a refused or failed frame is not recorded in sent.
    if (s_.refuse_all) return std::nullopt;
    if (s_.sent.size() == s_.fail_send_at)
      return std::unexpected(IoError::custom(IoErrorKind::Other, "Failed to send packet: Network is down (os error 100)"));
    // Copied into the Script, since the span is only a view of the caller's bytes.
    s_.sent.emplace_back(frame.begin(), frame.end());
    return std::expected<void, IoError>{};
  }

 private:
  Script& s_;
};

class ScriptedReceiver final : public datalink::FrameReceiver {
 public:
  explicit ScriptedReceiver(Script& s) : s_(s) {}
  ~ScriptedReceiver() override { ++s_.halves_closed; }
  std::expected<std::optional<std::span<const std::uint8_t>>, IoError> next(std::chrono::nanoseconds max_wait) override {
    ++s_.reads;
    // A failing read pops its flag and returns before incoming and the clock are touched, so it
    // costs no simulated time.
    if (!s_.read_fails.empty() && s_.read_fails.front()) {
      s_.read_fails.pop_front();
      return std::unexpected(IoError::custom(IoErrorKind::Other, "read failed"));
    }
    if (!s_.read_fails.empty()) s_.read_fails.pop_front();
    // An absent entry and an exhausted queue both act as a read that waited: the clock moves by
    // the smaller of max_wait and 100 ms. With a 10 s limit that is 100 reads of 100 ms each, and
    // no read ever passes the caller's bound.
    if (s_.incoming.empty() || !s_.incoming.front()) {
      if (!s_.incoming.empty()) s_.incoming.pop_front();
      s_.clock.advance(std::min<std::chrono::nanoseconds>(max_wait, std::chrono::milliseconds(100)));
      return std::optional<std::span<const std::uint8_t>>{};
    }
    // Held in current_ because the returned span points into it; the span stays valid only until
    // the next call replaces it.
    current_ = std::move(*s_.incoming.front());
    s_.incoming.pop_front();
    // Each delivered frame costs 50 µs, so later frames always get strictly later receive times.
    s_.clock.advance(std::chrono::microseconds(50));
    return std::optional<std::span<const std::uint8_t>>{std::span<const std::uint8_t>(current_)};
  }

 private:
  Script& s_;
  Bytes current_;
};

class ScriptedDatalink final : public datalink::Datalink {
 public:
  explicit ScriptedDatalink(Script& s) : s_(s) {}
  std::vector<datalink::Interface> interfaces() override { return s_.interfaces; }
  std::expected<datalink::Channel, IoError> open(const datalink::Interface&, const datalink::ChannelSettings&) override {
    // Counted per call, so tests can tell whether a run got as far as opening a channel.
    ++opened;
    // Both halves share one Script, so what the sender records and what the receiver delivers go
    // through the same state.
    return datalink::Channel{std::make_unique<ScriptedSender>(s_), std::make_unique<ScriptedReceiver>(s_)};
  }
  int opened = 0;

 private:
  Script& s_;
};

// Member order matters: script is built before datalink and system, which hold references to it,
// and the lookup lambda captures this, so a Fixture must stay where it was made.
struct Fixture {
  Script script;
  ScriptedDatalink datalink{script};
  std::vector<std::pair<IpAddress, std::string>> lookups;
  // The route lookup records each (destination, interface) pair it is asked for and answers with
  // script.gateway as it is at call time, so a test can change the gateway after construction.
  TraceSystem system{datalink,
                     [this](const IpAddress& dst, const std::string& interface)
                         -> std::expected<std::optional<IpAddress>, RouteError> {
                       lookups.emplace_back(dst, interface);
                       return script.gateway;
                     },
                     script.clock};

  // Opens a channel through injection::handle, so each call raises datalink.opened by one.
  StrategyHandle handle(const std::string& interface = "eth0") {
    auto h = injection::handle(system, VantrelProtocol::Icmp, interface);
    EXPECT_TRUE(h.has_value());
    return std::move(*h);
  }
};

// An ARP frame from `sender_ip`/`sender_mac` naming `target_mac` as its target hardware address.
Bytes arp_frame(const IpAddress& sender_ip, const MacAddress& sender_mac, const MacAddress& target_mac, std::uint8_t op,
                std::size_t size = 42) {
  // Zero-filled, so every byte not written below, including the last four of a 42-byte frame,
  // stays zero.
  Bytes f(size, 0);
  // The frame is addressed to target_mac, which lets a test aim an answer at another station.
  std::copy(target_mac.begin(), target_mac.end(), f.begin());
  std::copy(sender_mac.begin(), sender_mac.end(), f.begin() + 6);
  // Fixed header bytes, with op as the last of them at offset 21; the tests pass 2 for answers and
  // 1 for a request.
  f[12] = 0x08, f[13] = 0x06, f[14] = 0, f[15] = 1, f[16] = 0x08, f[17] = 0, f[18] = 6, f[19] = 4, f[20] = 0, f[21] = op;
  std::copy(sender_mac.begin(), sender_mac.end(), f.begin() + 22);
  // Only the first four address bytes are copied, so sender_ip must be an IPv4 address.
  std::copy(sender_ip.bytes.begin(), sender_ip.bytes.begin() + 4, f.begin() + 28);
  // A size below 38 drops the second copy of target_mac; the 41-byte case in the first test keeps
  // it but is still one byte short of 42 and must be skipped.
  if (size >= 38) std::copy(target_mac.begin(), target_mac.end(), f.begin() + 32);
  return f;
}

// Maps either outcome to one string, the MAC text or the error's display text, so a test compares
// both shapes with one EXPECT_EQ.
std::string resolved(const std::expected<MacAddress, ArpError>& r) { return r ? mac_text(*r) : r.error().display(); }

TEST(NeighbourResolution, SendsOnceAndSkipsWhatDoesNotAnswer) {
  Fixture f;
  auto h = f.handle();
  const MacAddress other{0x02, 0, 0, 0, 0, 0x77};
  // Read in order: an empty read, an answer addressed to another station, one from a different
  // sender address, one a byte short, and only then a request that names us; the last entry must
  // stay unread.
  f.script.incoming = {
      std::nullopt,
      arp_frame(kGateway, kGatewayMac, other, 2),             // answers another station
      arp_frame(ipv4(10, 0, 0, 9), other, kOwnMac, 2),         // another sender
      arp_frame(kGateway, kGatewayMac, kOwnMac, 2, 41),        // one byte short
      arp_frame(kGateway, kGatewayMac, kOwnMac, 1),            // a request naming us counts as the answer
      arp_frame(kGateway, other, kOwnMac, 2),
  };
  auto r = injection::arp::resolve(f.system, "eth0", kGateway, *h.sender, *h.receiver);
  EXPECT_EQ(resolved(r), mac_text(kGatewayMac));
  ASSERT_EQ(f.script.sent.size(), 1u);
  EXPECT_EQ(f.script.sent[0], injection::arp::build_arp_request(kOwnMac, kOwnIp, kGateway));
  EXPECT_EQ(f.script.incoming.size(), 1u) << "reading stops at the answer";
}

TEST(NeighbourResolution, EndsAtItsLimitOnASilentLink) {
  Fixture f;
  auto h = f.handle();
  const auto start = f.script.clock.now();
  auto r = injection::arp::resolve(f.system, "eth0", kGateway, *h.sender, *h.receiver);
  EXPECT_EQ(resolved(r), "timeout after 10s");
  EXPECT_EQ(f.script.clock.now() - start, std::chrono::seconds(10)) << "no read waits past the limit";
  // Each empty read costs at most 100 ms, so 100 reads filling exactly 10 s means every read was
  // offered at least 100 ms and none ran past the limit.
  EXPECT_EQ(f.script.reads, 100u);
  EXPECT_EQ(f.script.sent.size(), 1u) << "the request is never repeated";
}

TEST(NeighbourResolution, FailuresAndTheirTexts) {
  {
    Fixture f;
    auto h = f.handle();
    // Each of these three fails before any frame is sent, as the empty sent list checks; lo and
    // v6only share one text.
    EXPECT_EQ(resolved(injection::arp::resolve(f.system, "eth1", kGateway, *h.sender, *h.receiver)), "interface not found: eth1");
    EXPECT_EQ(resolved(injection::arp::resolve(f.system, "lo", ipv4(127, 0, 0, 2), *h.sender, *h.receiver)),
              "no suitable source address found on interface");
    EXPECT_EQ(resolved(injection::arp::resolve(f.system, "v6only", kGateway, *h.sender, *h.receiver)),
              "no suitable source address found on interface");
    EXPECT_TRUE(f.script.sent.empty());
  }
  {
    Fixture f;
    auto h = f.handle();
    // The first read consumes the empty entry and waits; the second read fails, and resolution
    // reports that failure with the text below instead of reading on.
    f.script.read_fails = {false, true};
    f.script.incoming = {std::nullopt};
    EXPECT_EQ(resolved(injection::arp::resolve(f.system, "eth0", kGateway, *h.sender, *h.receiver)),
              "channel creation failed: receive failed");
  }
  // Both refusal shapes, an empty send outcome and an error on the first frame, map to the same
  // text.
  for (bool refuse_all : {true, false}) {
    Fixture f;
    auto h = f.handle();
    f.script.refuse_all = refuse_all;
    f.script.fail_send_at = 0;
    EXPECT_EQ(resolved(injection::arp::resolve(f.system, "eth0", kGateway, *h.sender, *h.receiver)), "packet send failed");
  }
}

TEST(NeighbourResolution, AsksForAnIpv6AddressWithASolicitation) {
  Fixture f;
  auto h = f.handle("v6only");
  const auto target = *vantrel::parse_ip("2001:db8::1");
  // A 78-byte frame addressed to us from the gateway MAC, with the target address written at
  // offset 22; all other bytes stay zero.
  Bytes advert(78, 0);
  std::copy(kOwnMac.begin(), kOwnMac.end(), advert.begin());
  std::copy(kGatewayMac.begin(), kGatewayMac.end(), advert.begin() + 6);
  std::copy(target.bytes.begin(), target.bytes.end(), advert.begin() + 22);
  f.script.incoming = {advert};
  EXPECT_EQ(resolved(injection::arp::resolve(f.system, "v6only", target, *h.sender, *h.receiver)), mac_text(kGatewayMac));
  ASSERT_EQ(f.script.sent.size(), 1u);
  // The solicitation's source is the interface's own IPv6 address, which resolve takes from the
  // interface list, not from its arguments.
  EXPECT_EQ(f.script.sent[0], injection::arp::build_neighbour_solicitation(kOwnMac, *vantrel::parse_ip("2001:db8::2"), target));
}

// Builds nqueries series over ttls 1 to max_ttl with the ports 33434 and 443; an IPv6 target gets
// v6only's address as source, an IPv4 one kOwnIp, and value() throws if building fails.
std::vector<Probe> probes(std::uint32_t nqueries, std::uint8_t max_ttl, const IpAddress& target = kTarget,
                          VantrelProtocol protocol = VantrelProtocol::Icmp) {
  VantrelConfig config{nqueries, max_ttl, {1, 0}, std::nullopt, std::string("eth0")};
  return strategies::common::build_probes(target.v6 ? *vantrel::parse_ip("2001:db8::2") : kOwnIp, target, protocol,
                                          config, 33434, 443)
      .value();
}

TEST(Sending, FramesEveryProbeInOrderToTheGatewayAndStampsIt) {
  Fixture f;
  auto h = f.handle();
  f.script.incoming = {arp_frame(kGateway, kGatewayMac, kOwnMac, 2)};
  // Two series over ttls 1 to 3 make six UDP probes.
  auto list = probes(2, 3, kTarget, VantrelProtocol::Udp);
  auto sent = injection::send(f.system, h, list);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_EQ(f.lookups.size(), 1u);
  EXPECT_EQ(f.lookups[0], std::make_pair(kTarget, std::string("eth0")));
  // The false flag marks the next hop as a gateway rather than the target on the link.
  EXPECT_EQ(sent->next_hop, (NextHop{"eth0", kOwnIp, kOwnMac, kGateway, kGatewayMac, false}));
  // Index 0 is the ARP request, so probe i is compared with frame i + 1.
  ASSERT_EQ(f.script.sent.size(), 7u);  // the ARP request, then the six probes
  ASSERT_EQ(sent->probes.size(), 6u);
  std::optional<Instant> previous;
  for (std::size_t i = 0; i < 6; ++i) {
    const Probe& p = sent->probes[i];
    EXPECT_EQ(p.ttl, list[i].ttl);
    EXPECT_EQ(p.identifiers, list[i].identifiers);
    // 17 is the IPv4 protocol number of UDP; each frame is rebuilt from the probe's bytes and ttl
    // and must match byte for byte.
    auto packet = injection::build_ipv4_packet(kOwnIp, kTarget, 17, p.ttl, list[i].bytes);
    EXPECT_EQ(f.script.sent[i + 1], injection::build_ethernet_frame(packet, false, kOwnMac, kGatewayMac));
    EXPECT_EQ(f.script.sent[i + 1].size(), 50u);
    ASSERT_TRUE(p.sent_at.has_value());
    // EXPECT_GE allows equal stamps, since sending itself never advances the scripted clock.
    if (previous) {
      EXPECT_GE(*p.sent_at, *previous);
    }
    previous = p.sent_at;
  }
}

TEST(Sending, ATargetOnTheLinkIsItsOwnNextHop) {
  Fixture f;
  // With no gateway from the route lookup, ARP asks for the target itself, so the scripted answer
  // comes from the neighbour's address.
  f.script.gateway = std::nullopt;
  auto h = f.handle();
  const IpAddress neighbour = ipv4(10, 0, 0, 5);
  f.script.incoming = {arp_frame(neighbour, kGatewayMac, kOwnMac, 2)};
  auto sent = injection::send(f.system, h, probes(1, 1, neighbour));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  // The last field, true, marks the hop as direct.
  EXPECT_EQ(sent->next_hop, (NextHop{"eth0", kOwnIp, kOwnMac, neighbour, kGatewayMac, true}));
}

TEST(Sending, FailuresAndWhatLeftBeforeThem) {
  // Turns a send into its error text, or "sent" when it succeeds.
  auto failure = [](Fixture& f, StrategyHandle& h, const std::vector<Probe>& list) {
    auto sent = injection::send(f.system, h, list);
    return sent ? std::string("sent") : sent.error().display();
  };
  {
    Fixture f;
    auto h = f.handle("lo");
    // A missing MAC is found before the empty probe list is checked, and neither failure reaches
    // the route lookup.
    EXPECT_EQ(failure(f, h, {}), "Operational error: Network operation failed: Interface 'lo' has no MAC address");
    auto h2 = f.handle();
    EXPECT_EQ(failure(f, h2, {}), "Programming error: Unexpected internal error: No packets provided for injection");
    EXPECT_TRUE(f.lookups.empty());
    // Clearing the interfaces after the handle was opened shows that the send step looks the
    // interface up again itself.
    f.script.interfaces.clear();
    EXPECT_EQ(failure(f, h2, probes(1, 1)), "Operational error: Network interface not found: eth0");
  }
  {
    Fixture f;
    auto h = f.handle();
    f.system.lookup_route = [](const IpAddress&, const std::string&) -> std::expected<std::optional<IpAddress>, RouteError> {
      // 113 is passed through as an errno; the display text nests the route, lookup and OS layers
      // under the programming-error prefix.
      return std::unexpected(RouteError::lookup_errno(113));
    };
    EXPECT_EQ(failure(f, h, probes(1, 1)),
              "Programming error: Unexpected internal error: Route lookup failed: lookup failed: RTM_GETROUTE failed with "
              "error: No route to host (os error 113)");
    // A failed route lookup stops before the ARP request is sent.
    EXPECT_TRUE(f.script.sent.empty());
  }
  {
    Fixture f;
    auto h = f.handle();
    // No frames are scripted, so ARP runs out its 10 s and its error surfaces as an IO error.
    EXPECT_EQ(failure(f, h, probes(1, 1)), "Operational error: IO error: ARP resolution failed: timeout after 10s");
  }
  {
    // The third probe is refused: two are on the wire, none is returned.
    Fixture f;
    auto h = f.handle();
    f.script.incoming = {arp_frame(kGateway, kGatewayMac, kOwnMac, 2)};
    // Frame 3 is the third probe, counting the ARP request as frame 0, so sent ends with the
    // request and two probes.
    f.script.fail_send_at = 3;
    EXPECT_EQ(failure(f, h, probes(1, 5)),
              "Operational error: Network operation failed: Failed to send packet: Failed to send packet: Network is down (os error 100)");
    EXPECT_EQ(f.script.sent.size(), 3u);
  }
  {
    Fixture f;
    auto h = f.handle("v6only");
    const auto target = *vantrel::parse_ip("2001:db8:5::9");
    f.script.gateway = *vantrel::parse_ip("2001:db8::1");
    Bytes advert(78, 0);
    std::copy(kOwnMac.begin(), kOwnMac.end(), advert.begin());
    // The advert carries the gateway's address at offset 22, answering the solicitation for the
    // IPv6 next hop, so resolution succeeds and the failure comes after it.
    std::copy(f.script.gateway->bytes.begin(), f.script.gateway->bytes.end(), advert.begin() + 22);
    f.script.incoming = {advert};
    EXPECT_EQ(failure(f, h, probes(1, 2, target)), "Programming error: Unexpected internal error: IPv6 injection not yet implemented");
    EXPECT_EQ(f.script.sent.size(), 1u) << "only the solicitation";
  }
}

// An echo reply from `from` with ICMP id `id` and seq `seq`, and the payload key `key` unless it
// is none, framed. The probe of key k and ttl t is answered by (k, t, k).
Bytes echo_reply(const IpAddress& from, std::uint16_t id, std::uint8_t seq, std::optional<std::uint16_t> key) {
  // Twenty zeroed bytes; the type byte is set to 0, echo reply, and id, seq and the optional key
  // are written, the rest staying zero.
  Bytes icmp(20, 0);
  icmp[0] = 0;
  icmp[4] = static_cast<std::uint8_t>(id >> 8), icmp[5] = static_cast<std::uint8_t>(id);
  // seq is one byte, written to the low byte of its field only.
  icmp[7] = seq;
  // 0x42 at offset 8 precedes the key; without a key these three bytes stay zero.
  if (key) icmp[8] = 0x42, icmp[9] = static_cast<std::uint8_t>(*key >> 8), icmp[10] = static_cast<std::uint8_t>(*key);
  // Wrapped as protocol 1 with ttl 64 from `from` to kOwnIp, then framed from the gateway MAC to
  // ours.
  auto packet = injection::build_ipv4_packet(from, kOwnIp, 1, 64, icmp);
  return injection::build_ethernet_frame(packet, false, kGatewayMac, kOwnMac);
}

TEST(Receiving, ReadsUntilTheTimeOutAndKeepsTheReplies) {
  Fixture f;
  auto h = f.handle();
  f.script.read_fails = {true, false, false, true};
  // Reads run: a failure, the first reply at 50 µs, a 13-byte frame that yields no record, a
  // second failure, an empty read of 100 ms, the repeated reply, then empty reads until 500 ms;
  // read failures do not end the phase.
  f.script.incoming = {echo_reply(kTarget, 3, 4, 3), Bytes(13, 0), std::nullopt, echo_reply(kTarget, 3, 4, 3)};
  const auto start = f.script.clock.now();
  auto got = injection::receive(f.system, h, {0, 500'000'000}, probes(1, 4));
  ASSERT_TRUE(got.has_value());
  // Exactly 500 ms shows the last empty read was cut to the time remaining.
  EXPECT_EQ(f.script.clock.now() - start, std::chrono::milliseconds(500)) << "no read waits past the time-out";
  ASSERT_EQ(got->size(), 1u) << "two identical replies are one record";
  EXPECT_EQ((*got)[0].src.ip, kTarget);
  EXPECT_EQ((*got)[0].identifiers.payload, (PayloadIdentifier{3}));
  EXPECT_EQ((*got)[0].received_at, start + std::chrono::microseconds(50)) << "the first of them";
  EXPECT_TRUE(f.script.incoming.empty()) << "every frame is read";
}

TEST(Receiving, AZeroTimeOutReadsNothing) {
  Fixture f;
  auto h = f.handle();
  f.script.incoming = {echo_reply(kTarget, 1, 1, 1)};
  // A zero time-out returns before the first read, leaving the scripted frame unread.
  auto got = injection::receive(f.system, h, {0, 0}, probes(1, 2));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(f.script.reads, 0u);
}

// A Time Exceeded from `from` quoting the IPv4 packet of `p` (only its first 8 transport bytes when
// `whole` is false), its ICMP id and payload key replaced when given: a router's quote, rewritten
// on the way or forged.
Bytes time_exceeded(const IpAddress& from, const Probe& p, bool whole = true, std::optional<std::uint16_t> id = {},
                    std::optional<std::uint16_t> key = {}) {
  // Copied so the rewrites below leave the caller's probe untouched.
  Bytes probe = p.bytes;
  // Bytes 4-5 of the probe hold its ICMP id and bytes 9-10 its payload key, the same places
  // echo_reply writes them.
  if (id) probe[4] = static_cast<std::uint8_t>(*id >> 8), probe[5] = static_cast<std::uint8_t>(*id);
  if (key) probe[9] = static_cast<std::uint8_t>(*key >> 8), probe[10] = static_cast<std::uint8_t>(*key);
  // The quoted packet carries the probe's own addresses and protocol, with ttl 1.
  auto quoted = injection::build_ipv4_packet(p.source.ip, p.destination.ip, protocol_number(p.protocol), 1, probe);
  // Keeping 28 bytes leaves 20 for the header and the first 8 probe bytes: the id at 4-5 survives,
  // the key at 9-10 does not, so fewer states can be checked.
  if (!whole) quoted.resize(28);
  Bytes icmp(8, 0);
  // Type 11 is ICMP Time Exceeded; the 8-byte ICMP header precedes the quote.
  icmp[0] = 11;
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  return injection::build_ethernet_frame(injection::build_ipv4_packet(from, kOwnIp, 1, 64, icmp), false, kGatewayMac, kOwnMac);
}

// An ICMPv6 echo reply from `from` to the trace's IPv6 source.
Bytes echo_reply_v6(const IpAddress& from, std::uint16_t id, std::uint8_t seq, std::uint16_t key) {
  // A 40-byte IPv6 header then 20 bytes of ICMPv6; byte 5 is the low byte of the payload length,
  // 20.
  Bytes packet(40 + 20, 0);
  packet[0] = 0x60, packet[5] = 20, packet[6] = kProtocolIcmpv6, packet[7] = 64;
  const auto to = *vantrel::parse_ip("2001:db8::2");
  std::copy(from.bytes.begin(), from.bytes.end(), packet.begin() + 8);
  std::copy(to.bytes.begin(), to.bytes.end(), packet.begin() + 24);
  auto* icmp = &packet[40];
  icmp[0] = kIcmpv6EchoReply;
  icmp[4] = static_cast<std::uint8_t>(id >> 8), icmp[5] = static_cast<std::uint8_t>(id), icmp[7] = seq;
  icmp[8] = 0x42, icmp[9] = static_cast<std::uint8_t>(key >> 8), icmp[10] = static_cast<std::uint8_t>(key);
  // true selects IPv6 framing.
  return injection::build_ethernet_frame(packet, true, kGatewayMac, kOwnMac);
}

// Distinct senders 203.0.113.n let a test tell kept records apart by address alone.
IpAddress sender(int n) { return ipv4(203, 0, 113, static_cast<std::uint8_t>(n)); }

TEST(Receiving, KeepsForEachProbeItsBestPairedReplyInTheOrderReceived) {
  // Probes of keys 0 to 3, one a ttl: the ICMP ones have id = key, seq = ttl = key + 1. A frame is
  // known in what is kept by its sender's address.
  const auto icmp = probes(1, 4);
  // The same four keys as UDP probes and as ICMPv6 probes toward an IPv6 target, for the cases
  // where kinds or families differ.
  const auto udp = probes(1, 4, kTarget, VantrelProtocol::Udp);
  const auto icmp6 = probes(1, 4, *vantrel::parse_ip("2001:db8:5::9"));
  const auto v6 = [](int n) { return *vantrel::parse_ip("2001:db8:7::" + std::to_string(n)); };
  std::vector<Bytes> flood;
  // 2000 rounds give 4000 frames: echoes with ids 4096 to 4099 that fit no probe's header but
  // carry keys 0 to 3, and one rewritten Time Exceeded repeated; at 50 µs a frame they take 200
  // ms, inside the 1 s time-out.
  for (int i = 0; i < 2000; ++i) {
    flood.push_back(echo_reply(sender(1), static_cast<std::uint16_t>(4096 + i % 4), static_cast<std::uint8_t>(i), i % 4));
    flood.push_back(time_exceeded(sender(2), icmp[0], true, 4096));
  }
  struct Case {
    const char* name;
    // A reference to one of the vectors above, which outlive every case.
    const std::vector<Probe>& probes;
    std::vector<Bytes> frames;
    std::vector<IpAddress> kept;  // the senders of the records, in order
  } cases[] = {
      {"an echo of its probe's key and header", icmp, {echo_reply(sender(1), 2, 3, 2)}, {sender(1)}},
      {"an echo without a key, its header the probe's", icmp, {echo_reply(sender(1), 1, 2, std::nullopt)}, {sender(1)}},
      {"an echo of a key no probe has, its header a probe's", icmp, {echo_reply(sender(1), 3, 4, 4096)}, {sender(1)}},
      {"another sender's echo with a probe's key", icmp, {echo_reply(sender(1), 4096, 1, 0)}, {}},
      {"an echo of one probe's key and another's header", icmp, {echo_reply(sender(1), 1, 2, 3)}, {}},
      {"an echo with a key and no probe's header", icmp, {echo_reply(sender(1), 0, 2, 0)}, {}},
      {"an echo with neither", icmp, {echo_reply(sender(1), 4096, 1, 4096)}, {}},
      {"an echo to a UDP probe's key: kinds differ", udp, {echo_reply(sender(1), 0, 1, 0)}, {}},
      {"an ICMPv6 echo of its probe's identifiers", icmp6, {echo_reply_v6(v6(1), 1, 2, 1)}, {v6(1)}},
      {"another sender's ICMPv6 echo with a probe's key", icmp6, {echo_reply_v6(v6(1), 4096, 2, 1)}, {}},
      {"an error whose quoted header was rewritten", icmp, {time_exceeded(sender(1), icmp[0], true, 4096)}, {sender(1)}},
      {"an error quoting a UDP probe's key", udp, {time_exceeded(sender(1), udp[2])}, {sender(1)}},
      {"two identical replies are one record", icmp, {echo_reply(kTarget, 0, 1, 0), echo_reply(kTarget, 0, 1, 0)}, {kTarget}},
      {"a better one replaces the held one and takes its own place", icmp,
       {time_exceeded(sender(1), icmp[0], true, 4096), time_exceeded(sender(2), icmp[1]), time_exceeded(sender(3), icmp[0])},
       {sender(2), sender(3)}},
      {"fewer states mismatched wins over more matched", icmp,
       {time_exceeded(sender(1), icmp[0], true, 4096), time_exceeded(sender(2), icmp[0], false)}, {sender(2)}},
      {"a key no probe has is a state mismatched", icmp,
       {time_exceeded(sender(1), icmp[0], true, {}, 4096), time_exceeded(sender(2), icmp[0], false)}, {sender(2)}},
      {"then more states matched", icmp, {time_exceeded(sender(1), icmp[0], false), time_exceeded(sender(2), icmp[0])},
       {sender(2)}},
      {"a worse one after it is dropped", icmp, {time_exceeded(sender(1), icmp[0]), time_exceeded(sender(2), icmp[0], false)},
       {sender(1)}},
      {"of equals, the first received", icmp,
       {time_exceeded(sender(1), icmp[3]), echo_reply(kTarget, 3, 4, 3), time_exceeded(sender(2), icmp[3])}, {sender(1)}},
      {"each probe its own, in the order received", icmp,
       {echo_reply(kTarget, 3, 4, 3), time_exceeded(sender(1), icmp[0]), echo_reply(kTarget, 1, 2, 1)},
       {kTarget, sender(1), kTarget}},
      {"4000 replies of others: one record", icmp, flood, {sender(2)}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto h = f.handle();
    f.script.incoming.assign(c.frames.begin(), c.frames.end());
    // A fresh Fixture per case and a 1 s time-out: every scripted frame is read, then empty reads
    // run out the rest.
    auto got = injection::receive(f.system, h, {1, 0}, c.probes);
    ASSERT_TRUE(got.has_value()) << c.name;
    std::vector<std::string> kept, expected;
    for (const auto& ip : c.kept) expected.push_back(ip_text(ip));
    for (std::size_t i = 0; i < got->size(); ++i) {
      kept.push_back(ip_text((*got)[i].src.ip));
      // Strictly increasing: records keep their receive order, and each frame read advances the
      // clock by 50 µs, so no two share a time.
      if (i > 0) {
        EXPECT_LT((*got)[i - 1].received_at, (*got)[i].received_at) << c.name;
      }
    }
    EXPECT_EQ(kept, expected) << c.name;
    EXPECT_TRUE(f.script.incoming.empty()) << c.name << ": every frame is read";
  }
}

TEST(TraceRun, RefusesAndFailsBeforeTheWireWhereItMust) {
  Fixture f;
  // Runs the whole trace and reduces it to "ok" or the error's display text; the default target is
  // loopback.
  auto trace = [&](VantrelProtocol protocol, std::optional<std::uint16_t> sport, std::optional<std::uint16_t> dport,
                   VantrelConfig config, IpAddress target = ipv4(127, 0, 0, 1)) {
    auto r = run(f.system, target, protocol, sport, dport, std::move(config)).result;
    return r ? std::string("ok") : r.error().display();
  };
  // One query, two ttls, no time-out, no strategy and eth0; each case changes one field.
  const VantrelConfig base{1, 2, {0, 0}, std::nullopt, std::string("eth0")};
  auto with = [&](auto change) {
    VantrelConfig c = base;
    change(c);
    return c;
  };
  // Socket with interface "none" is refused for the strategy, not the interface, so the strategy
  // check comes first.
  EXPECT_EQ(trace(VantrelProtocol::Icmp, {}, {}, with([](auto& c) { c.strategy = VantrelStrategy::Socket; c.interface = "none"; })),
            "Strategy Socket is not supported on windows");
  EXPECT_EQ(trace(VantrelProtocol::Icmp, {}, {}, with([](auto& c) { c.strategy = VantrelStrategy::RecvMsg; })),
            "Strategy RecvMsg is not supported on windows");
  // TCP needs sport and UDP needs dport; the missing one is named in the text.
  EXPECT_EQ(trace(VantrelProtocol::Tcp, {}, 80, base), "Operational error: Invalid port specified: sport");
  EXPECT_EQ(trace(VantrelProtocol::Udp, 1, {}, base), "Operational error: Invalid port specified: dport");
  EXPECT_EQ(trace(VantrelProtocol::Icmp, {}, {}, with([](auto& c) { c.interface.reset(); })),
            "Operational error: Network interface is required when using strategy: Injection");
  // None of the refusals above opened a channel.
  EXPECT_EQ(f.datalink.opened, 0);
  // With zero queries there is nothing to send, yet the channel is opened first.
  EXPECT_EQ(trace(VantrelProtocol::Icmp, {}, {}, with([](auto& c) { c.nqueries = 0; })),
            "Programming error: Unexpected internal error: No packets provided for injection");
  EXPECT_EQ(f.datalink.opened, 1) << "the handle is opened before the send step finds nothing to send";
  EXPECT_TRUE(f.script.sent.empty());
}

TEST(TraceRun, AWholeTraceOnTheScriptedLink) {
  Fixture f;
  f.script.gateway = std::nullopt;
  // Loopback is the source toward 127.0.0.1; the scripted link carries the trace.
  const IpAddress target = ipv4(127, 0, 0, 1);
  f.script.interfaces[0].ips = {{target, 8}};
  VantrelConfig config{2, 2, {1, 0}, std::nullopt, std::string("eth0")};
  // The replies wait in the channel until the receive phase reads them.
  auto reply = [&](std::uint16_t key, std::uint8_t ttl) {
    Bytes icmp(20, 0);
    icmp[4] = static_cast<std::uint8_t>(key >> 8), icmp[5] = static_cast<std::uint8_t>(key), icmp[7] = ttl;
    icmp[8] = 0x42, icmp[9] = static_cast<std::uint8_t>(key >> 8), icmp[10] = static_cast<std::uint8_t>(key);
    return injection::build_ethernet_frame(injection::build_ipv4_packet(target, target, 1, 64, icmp), false, kGatewayMac, kOwnMac);
  };
  // Two series over ttls 1 and 2 give keys 0 and 1 at ttl 1 and keys 2 and 3 at ttl 2; key 0
  // answers series 0 at ttl 1 and key 3 answers series 1 at ttl 2.
  f.script.incoming = {arp_frame(target, kGatewayMac, kOwnMac, 2), reply(0, 1), reply(3, 2)};
  // Ports 1 and 2 are given but, for ICMP, do not appear on the nodes.
  auto outcome = run(f.system, target, VantrelProtocol::Icmp, 1, 2, config);
  auto& r = outcome.result;
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->strategy, VantrelStrategy::Injection);
  EXPECT_TRUE(r->is_destination_reachable);
  ASSERT_EQ(r->paths.size(), 2u);
  EXPECT_EQ(r->paths[0].nodes.size(), 1u);
  EXPECT_EQ(r->paths[0].nodes[0].sport, std::nullopt) << "ICMP ignores the ports";
  EXPECT_TRUE(r->paths[0].is_destination_reachable);
  EXPECT_EQ(r->paths[1].nodes.size(), 2u);  // a placeholder at ttl 1, the target at ttl 2
  // The 1 s time-out runs out in the receive phase, so the total is at least a second.
  EXPECT_GE(r->total_time.secs, 1u);
  EXPECT_EQ(r->next_hop->is_direct, true);
}

// Another sender's echo and a repeated reply make no hop: the placeholder a repeat hid shows, and a
// forged echo from the target cuts no series and marks none reached.
TEST(TraceRun, OneHopAProbeAndNoneFromAnotherSendersEcho) {
  Fixture f;
  f.script.gateway = std::nullopt;
  const IpAddress target = ipv4(127, 0, 0, 1);
  f.script.interfaces[0].ips = {{target, 8}};
  const auto sent = probes(2, 3, target);  // series 0: keys 0, 2, 4; series 1: keys 1, 3, 5
  // After the ARP answer: the same Time Exceeded for key 0 twice, a target echo whose id 4096 fits
  // no probe though its key 1 does, the target's echo for key 4 at ttl 3, and a Time Exceeded for
  // key 3.
  f.script.incoming = {arp_frame(target, kGatewayMac, kOwnMac, 2),
                       time_exceeded(sender(1), sent[0]),
                       time_exceeded(sender(1), sent[0]),
                       echo_reply(target, 4096, 9, 1),
                       echo_reply(target, 4, 3, 4),
                       time_exceeded(sender(2), sent[3])};
  auto outcome = run(f.system, target, VantrelProtocol::Icmp, {}, {}, {2, 3, {1, 0}, std::nullopt, std::string("eth0")});
  auto& r = outcome.result;
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto hops = [](const Path& p) {
    std::vector<std::pair<int, std::string>> out;
    // A node without an address shows as "-", the placeholder for a ttl without a reply.
    for (const auto& n : p.nodes) out.emplace_back(n.ttl, n.ip_address ? ip_text(*n.ip_address) : "-");
    return out;
  };
  using Hops = std::vector<std::pair<int, std::string>>;
  // Series 0 shows one hop from the repeated quote, a placeholder at ttl 2 and the target at ttl
  // 3.
  EXPECT_EQ(hops(r->paths[0]), (Hops{{1, "203.0.113.1"}, {2, "-"}, {3, "127.0.0.1"}}));
  EXPECT_TRUE(r->paths[0].is_destination_reachable);
  // Series 1 ends at ttl 2 with sender 2; the forged echo with key 1 made no hop at ttl 1 and
  // marked nothing reached.
  EXPECT_EQ(hops(r->paths[1]), (Hops{{1, "-"}, {2, "203.0.113.2"}}));
  EXPECT_FALSE(r->paths[1].is_destination_reachable);
  EXPECT_FALSE(r->paths[1].rtt);
}

// Closing a channel waits on the kernel, so a run hands its open handle to the caller, on success
// and on a failure after the handle was opened; it closes when the caller drops it.
TEST(TraceRun, LeavesItsHandleOpenUntilTheCallerDropsIt) {
  const IpAddress target = ipv4(127, 0, 0, 1);
  struct Case {
    const char* name;
    std::uint32_t nqueries;
    bool succeeds;
  } cases[] = {{"a whole trace", 1, true}, {"a send step with nothing to send", 0, false}};
  for (const auto& c : cases) {
    Fixture f;
    f.script.gateway = std::nullopt;
    f.script.interfaces[0].ips = {{target, 8}};
    f.script.incoming = {arp_frame(target, kGatewayMac, kOwnMac, 2)};
    auto outcome = run(f.system, target, VantrelProtocol::Icmp, {}, {}, {c.nqueries, 1, {0, 0}, std::nullopt, std::string("eth0")});
    EXPECT_EQ(outcome.result.has_value(), c.succeeds) << c.name;
    ASSERT_EQ(f.datalink.opened, 1) << c.name;
    EXPECT_EQ(f.script.halves_closed, 0) << c.name << ": the run returned with its channel still open";
    ASSERT_TRUE(outcome.handle.has_value()) << c.name;
    EXPECT_EQ(outcome.handle->kind, HandleKind::Channel) << c.name;
    // Resetting the optional destroys the handle, and with it the sender and the receiver, each
    // counted once.
    outcome.handle.reset();
    EXPECT_EQ(f.script.halves_closed, 2) << c.name << ": dropping the handle closes both halves";
  }
  // A run refused before it opens anything hands back no handle.
  Fixture f;
  // Socket is refused before any channel opens.
  auto refused = run(f.system, target, VantrelProtocol::Icmp, {}, {}, {1, 1, {0, 0}, VantrelStrategy::Socket, std::string("eth0")});
  EXPECT_FALSE(refused.result.has_value());
  EXPECT_FALSE(refused.handle.has_value());
}

}  // namespace
}  // namespace vantrel::injection_steps_test
