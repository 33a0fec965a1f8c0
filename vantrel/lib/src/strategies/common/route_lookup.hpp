// The next hop toward a destination through one interface, as the kernel's routing would choose
// it, asked of rtnetlink.
#pragma once

#include <optional>
#include <string>

#include "vantrel/lib/src/datalink/datalink.hpp"
#include "vantrel/lib/src/strategies/injection/route_reply.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::strategies::common {

// The gateway toward `destination` through the interface listed as kInterfacePrefix + `interface`;
// none when the destination is on the link. A destination that no route reaches through the
// interface, or that lies behind a blackhole, is a failed look-up.
std::expected<std::optional<IpAddress>, RouteError> lookup_route(datalink::Datalink& datalink, const IpAddress& destination,
                                                                 const std::string& interface);

}  // namespace vantrel::strategies::common
