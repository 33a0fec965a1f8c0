// One path trace: from the target and the settings to the hops that answered, or the first failure.
#pragma once

#include <cstdint>
#include <optional>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/handle.hpp"
#include "vantrel/lib/src/strategies/injection/system.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

// A finished run: its result, and the handle it ran on, still open. Closing the channel's sockets
// waits on the kernel (tens of milliseconds each), so the run leaves that to its caller, who can
// answer first and close after; the handle closes when it is dropped.
struct RunOutcome {
  Result<Vantrel> result;
  std::optional<StrategyHandle> handle;  // none when the run failed before it opened one
};

// Blocks for the whole trace: sending, up to 10 s of neighbour resolution and `config.timeout`.
// Keeps nothing afterwards: what it opened leaves with the outcome.
RunOutcome run(const IpAddress& target_ip, VantrelProtocol protocol, std::optional<std::uint16_t> sport,
               std::optional<std::uint16_t> dport, VantrelConfig config);
// The same on a given system (a test's fixtures).
RunOutcome run(TraceSystem& system, const IpAddress& target_ip, VantrelProtocol protocol,
               std::optional<std::uint16_t> sport, std::optional<std::uint16_t> dport, VantrelConfig config);

}  // namespace vantrel
