// The receive phase: every frame the channel yields until the time-out has passed, each taken apart
// for the reply it may hold.
#pragma once

#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection {

// Ends at `timeout` after its start, one read bound (100 ms, never past the deadline) at the most.
Result<std::vector<ReceivedPacket>> receive(TraceSystem& system, StrategyHandle& handle, Duration timeout);

}  // namespace vantrel::injection
