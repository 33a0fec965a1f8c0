// The receive phase: every frame the channel yields until the time-out has passed, each taken apart
// for the reply it may hold; for each sent probe at most one reply is kept, the one that pairs best.
#pragma once

#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection {

// Ends at `timeout` after its start, one read bound (100 ms, never past the deadline) at the most.
// Others on the link can send any number of replies, so each is judged as it is read, against the
// probe of `sent` it pairs with (as correlation pairs them):
// - one that pairs with none is dropped;
// - an echo reply whose header identifier is not Matched is dropped: it is another sender's echo;
// - of the rest a probe keeps one, the best-paired: fewer states Mismatched, then more Matched, then
//   the first received. A better one replaces it and takes its own place in the order received.
// The replies kept are returned in the order received.
Result<std::vector<ReceivedPacket>> receive(TraceSystem& system, StrategyHandle& handle, Duration timeout,
                                            const std::vector<Probe>& sent);

}  // namespace vantrel::injection
