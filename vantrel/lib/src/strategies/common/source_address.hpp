// The local address the system would send from toward a target.
#pragma once

#include <cstdint>
#include <expected>

#include "vantrel/lib/src/error.hpp"
#include "vantrel/lib/src/types.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel {

// Connects a UDP socket to the target's port 5555 (which sends nothing) and reads the address the
// system bound it to. A failure is a programming error with the step's text ("Failed to connect UDP
// socket", ...).
Result<SocketAddress> source_address(const IpAddress& target);

}  // namespace vantrel
