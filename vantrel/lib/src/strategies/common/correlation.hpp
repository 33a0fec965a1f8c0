// Pairing the replies with the probes they answer, and the trace result built from the pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel {

struct MatchedReply {
  Probe probe;
  ReceivedPacket packet;
  MethodUsed method = MethodUsed::Payload;
  IdentifierMatchState payload_match = IdentifierMatchState::NotSent;
  IdentifierMatchState header_match = IdentifierMatchState::NotSent;
};

struct MatchedReplies {
  std::vector<MatchedReply> replies;
  std::optional<NextHop> next_hop;
  Duration total_time;
};

// Each packet, in the order received, to the first probe (in send order) with its payload key, else
// to the first probe its header identifier fits; a packet that fits none is dropped. Probes are not
// used up: several packets may pair with one probe.
MatchedReplies match_replies(std::vector<Probe> sent, std::vector<ReceivedPacket> received,
                             std::optional<NextHop> next_hop, Duration total_time);

// nqueries paths of nodes sorted by ttl, placeholder hops in the gaps below the last node, each cut
// after the target's first node. Fails only for a paired probe without a send instant ("Sent packet
// without sent time").
Result<Vantrel> build_result(MatchedReplies matched, std::uint32_t nqueries, std::optional<VantrelStrategy> strategy,
                             const IpAddress& target);

// `later` minus `earlier`, zero when negative.
Duration elapsed_between(Instant earlier, Instant later);

}  // namespace vantrel
