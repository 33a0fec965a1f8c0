// Sending a trace's probes: the interface's MAC, the route and the next hop's MAC, then every probe
// framed and sent back to back, each stamped with the instant the sender took it.
#pragma once

#include <vector>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/types.hpp"

namespace vantrel::injection {

struct SentProbes {
  std::vector<Probe> probes;  // in sending order, sent_at set
  NextHop next_hop;
};

Result<SentProbes> send(TraceSystem& system, StrategyHandle& handle, const std::vector<Probe>& probes);

}  // namespace vantrel::injection
