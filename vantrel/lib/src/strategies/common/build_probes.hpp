// Every probe of one trace, in sending order: TTL 1 to max_ttl, and within a TTL the query indices
// 0 to nqueries - 1, the correlation key counting up from 0 and wrapping after 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::strategies::common {

// Tcp and Udp need both ports: the operational InvalidPort "sport" (tested first) or "dport".
// Icmp ignores them.
Result<std::vector<Probe>> build_probes(const IpAddress& src, const IpAddress& dst, VantrelProtocol protocol,
                                        const VantrelConfig& config, std::optional<std::uint16_t> sport,
                                        std::optional<std::uint16_t> dport);

}  // namespace vantrel::strategies::common
