// One path trace: from the target and the settings to the hops that answered, or the first failure.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/vornhelm/src/models/vantrel_types.hpp"
#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/strategies/injection/system.hpp"

namespace vantrel {

// Blocks for the whole trace: sending, up to 10 s of neighbour resolution and `config.timeout`.
// Keeps nothing afterwards.
Result<Vantrel> run(const IpAddress& target_ip, VantrelProtocol protocol, std::optional<std::uint16_t> sport,
                    std::optional<std::uint16_t> dport, VantrelConfig config);
// The same on a given system (a test's fixtures).
Result<Vantrel> run(TraceSystem& system, const IpAddress& target_ip, VantrelProtocol protocol,
                    std::optional<std::uint16_t> sport, std::optional<std::uint16_t> dport, VantrelConfig config);

}  // namespace vantrel
