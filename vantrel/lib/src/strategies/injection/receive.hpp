// The receive phase: every frame the channel yields until the time-out has passed, each taken apart
// for the reply it may hold; only a reply that pairs with one of the sent probes is kept.
#pragma once

#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection {

// Ends at `timeout` after its start, one read bound (100 ms, never past the deadline) at the most.
// A reply that pairs with none of `sent` (as correlation pairs them) is dropped as it is read: it
// could take no part in the result, and others on the link can send any number of them.
Result<std::vector<ReceivedPacket>> receive(TraceSystem& system, StrategyHandle& handle, Duration timeout,
                                            const std::vector<Probe>& sent);

}  // namespace vantrel::injection
