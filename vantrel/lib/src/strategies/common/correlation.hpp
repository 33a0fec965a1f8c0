// Pairing the replies with the probes they answer, and the trace result built from the pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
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

// A trace's probes by what a reply carries back of them, gathered once: a reply pairs with the first
// probe (in send order) with its payload key, else with the first probe its header identifier fits.
// An ICMP identifier fits one with equal id and seq, a TCP one one with equal seq and checksum, a
// derived TCP one (seq alone) a TCP or derived one with equal seq, a UDP one one with equal checksum;
// kinds that differ never fit. A look-up is a binary search, not a scan of every probe.
class ProbeIndex {
 public:
  explicit ProbeIndex(const std::vector<Probe>& sent);

  // The probe a reply pairs with, how, and how each of its identifiers compares with that probe's
  // (whichever identifier paired it): NotSent when the probe has none, SentNotReceived when the
  // reply has none, else Matched or Mismatched (kinds that differ are Mismatched; a derived TCP
  // identifier is Matched by a TCP one of equal seq).
  struct Pairing {
    std::size_t probe;  // its place in the list the index was built from
    MethodUsed method;
    IdentifierMatchState payload;
    IdentifierMatchState header;
  };
  std::optional<Pairing> pair(const VantrelIdentifiers& reply) const;

 private:
  // (key, probe), sorted, the first probe of each key only.
  std::vector<std::pair<std::uint16_t, std::size_t>> by_payload_;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_header_;
  std::vector<VantrelIdentifiers> probes_;  // each probe's, in send order
};

// Each packet, in the order received, to the probe the index of `sent` pairs it with; a packet that
// pairs with none is dropped. Probes are not used up: several packets may pair with one probe.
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
