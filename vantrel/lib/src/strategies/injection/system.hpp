// What a trace works through on the machine: the datalink facility, the route look-up and the
// monotonic clock. The service uses the machine's own; tests hand in fixtures.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "runtime/src/utils/clock.hpp"
#include "vantrel/lib/src/datalink/datalink.hpp"
#include "vantrel/lib/src/strategies/injection/route_reply.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

using RouteLookup =
    std::function<std::expected<std::optional<IpAddress>, RouteError>(const IpAddress& destination, const std::string& interface)>;

struct TraceSystem {
  datalink::Datalink& datalink;
  RouteLookup lookup_route;
  const tarnwick::utils::MonotonicClock& clock;
};

// The machine's datalink facility, its routing tables (rtnetlink) and steady_clock.
TraceSystem& machine_system();

}  // namespace vantrel
