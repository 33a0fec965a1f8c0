// The frames of neighbour resolution: the ARP request (IPv4) and the neighbour solicitation (IPv6),
// both broadcast and sent once, and the test that accepts a frame as the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::injection::arp {

inline constexpr std::size_t kArpFrameSize = 42;           // the request; the smallest reply examined
inline constexpr std::size_t kSolicitationFrameSize = 86;
inline constexpr std::size_t kAdvertisementMinSize = 78;  // the smallest advertisement examined

// Who asks (the interface's MAC and its first address of the family) and what is to be resolved.
// IPv4 addresses for the ARP request, IPv6 ones for the solicitation.
std::vector<std::uint8_t> build_arp_request(const MacAddress& own_mac, const IpAddress& own_ipv4,
                                            const IpAddress& target_ipv4);
std::vector<std::uint8_t> build_neighbour_solicitation(const MacAddress& own_mac, const IpAddress& own_ipv6,
                                                       const IpAddress& target_ipv6);

// The resolved MAC when `frame` answers the request: an ARP frame whose sender protocol address is
// `target` and whose target hardware address is `own_mac` (operation not tested). Logs each step at
// debug level under vantrel::strategies::injection::arp ("Examining ethernet frame", ...).
std::optional<MacAddress> accept_arp_reply(std::span<const std::uint8_t> frame, const IpAddress& target,
                                           const MacAddress& own_mac);
// Any frame of 78 bytes or more from IPv6 source `target` to Ethernet destination `own_mac`: its
// Ethernet source. Logs nothing.
std::optional<MacAddress> accept_neighbour_advertisement(std::span<const std::uint8_t> frame, const IpAddress& target,
                                                         const MacAddress& own_mac);

}  // namespace vantrel::injection::arp
