// Which probe an ICMP or ICMPv6 message answers: an echo reply carries the probe's identifiers
// itself; Destination Unreachable and Time Exceeded quote the start of the probe's IP packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel {

// A processor's answer: a failure, nothing (the message cannot answer a probe), or identifiers
// (either part may be absent).
using ProcessResult = Result<std::optional<VantrelIdentifiers>>;

namespace icmp {
// `message` runs from the ICMP type to the end of the message.
ProcessResult process(std::span<const std::uint8_t> message);
}  // namespace icmp

namespace icmpv6 {
ProcessResult process(std::span<const std::uint8_t> message);
}  // namespace icmpv6

// The payload of an IPv4 packet of at least 20 bytes: from the end of its header (20 bytes when the
// header-length nibble is 5 or less) to the end its total length declares or the bytes at hand end,
// whichever is first; empty when the header reaches the end. An IPv6 packet of at least 40 bytes
// likewise, by its payload length (extension headers are not followed).
std::span<const std::uint8_t> ipv4_payload(std::span<const std::uint8_t> packet);
std::span<const std::uint8_t> ipv6_payload(std::span<const std::uint8_t> packet);

// The identifiers a quoted transport header T of IP protocol `protocol` yields (either part absent
// when T is too short for it), none for a protocol no probe uses; `echo_protocol` is the protocol
// number whose echo messages count (1 inside IPv4, 58 inside IPv6).
std::optional<VantrelIdentifiers> quoted_transport_identifiers(std::uint8_t protocol,
                                                              std::span<const std::uint8_t> transport,
                                                              std::uint8_t echo_protocol);

}  // namespace vantrel
