// Texts the ping probes write for their results.
#pragma once

#include "rpc/services/pal/ping.pb.h"

#include <cstdint>
#include <string>

namespace tarnwick_rpc {

// The constant name of a failure reason; a number outside 1 to 3 gives "UNSPECIFIED".
std::string ping_failure_reason_text(std::int32_t reason);

// One result line of a TCP ping: "{port} -> {rtt}ms", "{port} - An error occurred: {reason}",
// or "No result present".
std::string tcp_ping_item_line(const tarnwick::TcpPing::Item& item);

}  // namespace tarnwick_rpc
