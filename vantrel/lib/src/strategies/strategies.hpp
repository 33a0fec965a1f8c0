// The steps of a trace by strategy. Only injection is served on this platform; the socket
// strategies are refused before anything is opened.
#pragma once

#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/strategies/injection/send.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::strategies {

Result<StrategyHandle> create_handle(TraceSystem& system, VantrelStrategy strategy, VantrelProtocol protocol,
                                     const VantrelConfig& config);
Result<injection::SentProbes> send_probes(TraceSystem& system, VantrelStrategy strategy, StrategyHandle& handle,
                                          const std::vector<Probe>& probes);
// Only the replies that pair with one of `sent`.
Result<std::vector<ReceivedPacket>> receive_replies(TraceSystem& system, VantrelStrategy strategy, StrategyHandle& handle,
                                                    Duration timeout, const std::vector<Probe>& sent);

}  // namespace vantrel::strategies
