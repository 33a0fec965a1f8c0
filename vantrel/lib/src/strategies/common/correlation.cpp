#include "vantrel/lib/src/strategies/common/correlation.hpp"

#include <algorithm>

namespace vantrel {

namespace {

// Whether a probe's header identifier can be the one a reply carries back.
bool header_fits(const HeaderIdentifier& reply, const HeaderIdentifier& probe) {
  if (const auto* r = std::get_if<IcmpHeaderIdentifier>(&reply)) {
    const auto* p = std::get_if<IcmpHeaderIdentifier>(&probe);
    return p && p->id == r->id && p->seq == r->seq;
  }
  if (const auto* r = std::get_if<TcpHeaderIdentifier>(&reply)) {
    const auto* p = std::get_if<TcpHeaderIdentifier>(&probe);
    return p && p->seq == r->seq && p->checksum == r->checksum;
  }
  if (const auto* r = std::get_if<TcpDerivedHeaderIdentifier>(&reply)) {
    if (const auto* p = std::get_if<TcpHeaderIdentifier>(&probe)) return p->seq == r->seq;
    if (const auto* p = std::get_if<TcpDerivedHeaderIdentifier>(&probe)) return p->seq == r->seq;
    return false;
  }
  const auto& r = std::get<UdpHeaderIdentifier>(reply);
  const auto* p = std::get_if<UdpHeaderIdentifier>(&probe);
  return p && p->checksum == r.checksum;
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
  if (derived && tcp) return derived->seq == tcp->seq ? IdentifierMatchState::Matched : IdentifierMatchState::Mismatched;
  // Same kind and all its fields equal; kinds that differ never match.
  return *probe.header == *reply.header ? IdentifierMatchState::Matched : IdentifierMatchState::Mismatched;
}

std::optional<std::uint16_t> port_of(const SocketAddress& a) {
  if (a.port == 0) return std::nullopt;
  return a.port;
}

}  // namespace

Duration elapsed_between(Instant earlier, Instant later) {
  if (later <= earlier) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

MatchedReplies match_replies(std::vector<Probe> sent, std::vector<ReceivedPacket> received,
                             std::optional<NextHop> next_hop, Duration total_time) {
  MatchedReplies out{{}, std::move(next_hop), total_time};
  for (auto& packet : received) {
    const Probe* probe = nullptr;
    MethodUsed method = MethodUsed::Payload;
    if (packet.identifiers.payload) {
      auto it = std::find_if(sent.begin(), sent.end(), [&](const Probe& p) {
        return p.identifiers.payload && *p.identifiers.payload == *packet.identifiers.payload;
      });
      if (it != sent.end()) probe = &*it;
    }
    if (!probe) {
      if (!packet.identifiers.header) continue;
      auto it = std::find_if(sent.begin(), sent.end(), [&](const Probe& p) {
        return p.identifiers.header && header_fits(*packet.identifiers.header, *p.identifiers.header);
      });
      if (it == sent.end()) continue;
      probe = &*it;
      method = MethodUsed::Header;
    }
    const auto payload = payload_state(probe->identifiers, packet.identifiers);
    const auto header = header_state(probe->identifiers, packet.identifiers);
    out.replies.push_back({*probe, std::move(packet), method, payload, header});
  }
  return out;
}

Result<Vantrel> build_result(MatchedReplies matched, std::uint32_t nqueries, std::optional<VantrelStrategy> strategy,
                             const IpAddress& target) {
  std::vector<std::vector<Node>> lists(nqueries);
  std::vector<Path> paths(nqueries);
  bool reachable = false;
  for (const auto& reply : matched.replies) {
    if (!reply.probe.sent_at) return std::unexpected(StrategyError::programming("Sent packet without sent time"));
    const Duration rtt = elapsed_between(*reply.probe.sent_at, reply.packet.received_at);
    const std::uint32_t k = reply.probe.query_index;
    const bool from_target = reply.packet.src.ip == target;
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
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.ttl < b.ttl; });
    std::vector<Node> filled;
    unsigned counter = 1;
    for (auto& node : nodes) {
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
