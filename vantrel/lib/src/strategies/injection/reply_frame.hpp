// One frame read during the receive phase, taken apart: Ethernet, IPv4 or IPv6, then the ICMP or
// ICMPv6 message handed to its processor. Frames in either direction arrive here, the trace's own
// probes included; only messages that can answer a probe come out. Each step logs at debug level
// under vantrel::strategies::injection::receive, its texts built only when that target is enabled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection {

// The reply the frame holds, or none (not IP, not ICMP, unparsable, or filtered out by the
// processor). The caller stamps received_at right after this returns a reply.
std::optional<ReplyFrame> read_reply_frame(std::span<const std::uint8_t> frame);

}  // namespace vantrel::injection
