// Neighbour resolution on the trace's own channel: one broadcast request (ARP for IPv4, a neighbour
// solicitation for IPv6), then the frames that arrive until one answers it or 10 s have passed.
#pragma once

#include <expected>
#include <string>

#include "vantrel/lib/src/strategies/injection/arp_error.hpp"
#include "vantrel/lib/src/strategies/injection/system.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::injection::arp {

// The MAC of `target` as seen from the interface listed as kInterfacePrefix + `interface`. Frames
// read here that do not answer are consumed.
std::expected<MacAddress, ArpError> resolve(TraceSystem& system, const std::string& interface, const IpAddress& target,
                                            datalink::FrameSender& sender, datalink::FrameReceiver& receiver);

}  // namespace vantrel::injection::arp
