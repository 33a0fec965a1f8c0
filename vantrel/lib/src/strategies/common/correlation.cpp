/*
 * Pairs received packets with the probes they answer and turns the pairs into per-query paths.
 * ProbeIndex is built once from the sent list as two sorted key tables, and it keeps each probe's
 * identifiers for judging the match. match_replies asks it once per packet. build_result then
 * groups the pairs by query index, fills TTL gaps and trims each path at the target.
 */
#include "vantrel/lib/src/strategies/common/correlation.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// A header identifier as one number, its kind in the top bits: a reply's identifier fits a probe's
// when the reply's key is one of the probe's keys.
constexpr std::uint64_t kKindShift = 48;

// Puts the kind in bits 48 and up so keys of different kinds stay apart: ICMP id 7 and seq 3 give
// 7 << 16 | 3 = 458755 with kind bits 0, while every UDP key carries 3 << 48.
std::uint64_t header_key(const HeaderIdentifier& h) {
  if (const auto* i = std::get_if<IcmpHeaderIdentifier>(&h)) return std::uint64_t{i->id} << 16 | i->seq;
  if (const auto* t = std::get_if<TcpHeaderIdentifier>(&h)) return 1ull << kKindShift | std::uint64_t{t->seq} << 16 | t->checksum;
  if (const auto* d = std::get_if<TcpDerivedHeaderIdentifier>(&h)) return 2ull << kKindShift | std::uint64_t{d->seq} << 16;
  return 3ull << kKindShift | std::get<UdpHeaderIdentifier>(h).checksum;
}

// Sorted by key, then by place; only the first place of each key is kept.
template <class Key>
void keep_first_of_each(std::vector<std::pair<Key, std::size_t>>& entries) {
  // Sorting the pairs orders equal keys by probe position, and std::unique keeps the first of each
  // run, so the earliest-sent probe wins: (5,9),(5,2) sorts to (5,2),(5,9) and keeps probe 2.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
}

template <class Key>
std::optional<std::size_t> first_with(const std::vector<std::pair<Key, std::size_t>>& entries, Key key) {
  // A binary search, correct only on entries sorted as keep_first_of_each leaves them.
  auto it = std::lower_bound(entries.begin(), entries.end(), key, [](const auto& e, Key k) { return e.first < k; });
  if (it == entries.end() || it->first != key) return std::nullopt;
  return it->second;
}

IdentifierMatchState payload_state(const VantrelIdentifiers& probe, const VantrelIdentifiers& reply) {
  if (!probe.payload) return IdentifierMatchState::NotSent;
  if (!reply.payload) return IdentifierMatchState::SentNotReceived;
  return *probe.payload == *reply.payload ? IdentifierMatchState::Matched : IdentifierMatchState::Mismatched;
}

IdentifierMatchState header_state(const VantrelIdentifiers& probe, const VantrelIdentifiers& reply) {
  if (!probe.header) return IdentifierMatchState::NotSent;
  if (!reply.header) return IdentifierMatchState::SentNotReceived;
  const auto* derived = std::get_if<TcpDerivedHeaderIdentifier>(&*reply.header);
  const auto* tcp = std::get_if<TcpHeaderIdentifier>(&*probe.header);
  // A derived TCP reply has no checksum to compare, so it is judged on the probe's seq alone.
  if (derived && tcp) return derived->seq == tcp->seq ? IdentifierMatchState::Matched : IdentifierMatchState::Mismatched;
  // Same kind and all its fields equal; kinds that differ never match.
  return *probe.header == *reply.header ? IdentifierMatchState::Matched : IdentifierMatchState::Mismatched;
}

std::optional<std::uint16_t> port_of(const SocketAddress& a) {
  // A zero port is reported in the node as absent rather than as port 0.
  if (a.port == 0) return std::nullopt;
  return a.port;
}

}  // namespace

Duration elapsed_between(Instant earlier, Instant later) {
  // A reply instant not after the send gives zero, not a negative span; a difference of 1.5 s
  // gives {1, 500000000}.
  if (later <= earlier) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

ProbeIndex::ProbeIndex(const std::vector<Probe>& sent) {
  probes_.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& ids = sent[i].identifiers;
    probes_.push_back(ids);
    if (ids.payload) by_payload_.emplace_back(ids.payload->identifier, i);
    if (!ids.header) continue;
    by_header_.emplace_back(header_key(*ids.header), i);
    // A reply that lost the checksum still names a TCP probe by its sequence number.
    if (const auto* tcp = std::get_if<TcpHeaderIdentifier>(&*ids.header))
      by_header_.emplace_back(header_key(TcpDerivedHeaderIdentifier{tcp->seq}), i);
  }
  keep_first_of_each(by_payload_);
  keep_first_of_each(by_header_);
}

std::optional<ProbeIndex::Pairing> ProbeIndex::pair(const VantrelIdentifiers& reply) const {
  auto paired = [&](std::size_t probe, MethodUsed method) {
    return Pairing{probe, method, payload_state(probes_[probe], reply), header_state(probes_[probe], reply)};
  };
  // The payload key is tried first, and the header only when the reply has no payload or its
  // payload key names no probe.
  if (reply.payload) {
    if (auto probe = first_with(by_payload_, reply.payload->identifier)) return paired(*probe, MethodUsed::Payload);
  }
  if (reply.header) {
    if (auto probe = first_with(by_header_, header_key(*reply.header))) return paired(*probe, MethodUsed::Header);
  }
  return std::nullopt;
}

MatchedReplies match_replies(std::vector<Probe> sent, std::vector<ReceivedPacket> received,
                             std::optional<NextHop> next_hop, Duration total_time) {
  MatchedReplies out{{}, std::move(next_hop), total_time};
  const ProbeIndex index(sent);
  for (auto& packet : received) {
    const auto pairing = index.pair(packet.identifiers);
    if (!pairing) continue;
    // The probe is copied out of sent, not moved, because later packets may pair with the same
    // probe.
    out.replies.push_back({sent[pairing->probe], std::move(packet), pairing->method, pairing->payload, pairing->header});
  }
  return out;
}

Result<Vantrel> build_result(MatchedReplies matched, std::uint32_t nqueries, std::optional<VantrelStrategy> strategy,
                             const IpAddress& target) {
  std::vector<std::vector<Node>> lists(nqueries);
  std::vector<Path> paths(nqueries);
  bool reachable = false;
  for (const auto& reply : matched.replies) {
    // One paired probe without a send instant fails the whole result, whatever the other replies
    // hold.
    if (!reply.probe.sent_at) return std::unexpected(StrategyError::programming("Sent packet without sent time"));
    const Duration rtt = elapsed_between(*reply.probe.sent_at, reply.packet.received_at);
    const std::uint32_t k = reply.probe.query_index;
    const bool from_target = reply.packet.src.ip == target;
    // Reachability is recorded before the query-index check, so a reply from the target counts
    // even when its query is left out of the paths.
    reachable = reachable || from_target;
    // A probe's query index is below nqueries when both come from one trace; one that is not
    // belongs to no series and is left out rather than read past the lists.
    if (k >= nqueries) continue;
    if (from_target) {
      paths[k].is_destination_reachable = true;
      paths[k].rtt = rtt;
    }
    lists[k].push_back(Node{reply.packet.src.ip, rtt, reply.probe.ttl, port_of(reply.probe.source),
                            port_of(reply.probe.destination),
                            CorrelationContext{reply.method, {reply.payload_match, reply.header_match}}});
  }
  for (std::uint32_t k = 0; k < nqueries; ++k) {
    auto& nodes = lists[k];
    // The sort is stable, so replies at one TTL keep their arrival order.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.ttl < b.ttl; });
    std::vector<Node> filled;
    unsigned counter = 1;
    for (auto& node : nodes) {
      // Placeholders are default nodes carrying only a TTL: nodes at TTL 2 and 4 become
      // placeholder 1, node 2, placeholder 3, node 4. Nothing is added after the last node.
      while (counter < node.ttl) {
        Node placeholder;
        placeholder.ttl = static_cast<std::uint8_t>(counter);
        filled.push_back(placeholder);
        ++counter;
      }
      filled.push_back(std::move(node));
      ++counter;
    }
    auto at_target = std::find_if(filled.begin(), filled.end(),
                                  [&](const Node& n) { return n.ip_address && *n.ip_address == target; });
    // Everything after the target's first node is dropped, including later replies from the
    // target.
    if (at_target != filled.end()) filled.erase(at_target + 1, filled.end());
    paths[k].nodes = std::move(filled);
  }
  Vantrel v;
  v.next_hop = std::move(matched.next_hop);
  v.paths = std::move(paths);
  v.is_destination_reachable = reachable;
  v.total_time = matched.total_time;
  v.strategy = strategy.value_or(VantrelStrategy::Injection);
  return v;
}

}  // namespace vantrel
