// The reply of an ICMP ping from the run's outcome.
#pragma once

#include "pal/src/icmp/interface.hpp"
#include "rpc/src/messages.hpp"

namespace pal::rpc::utils {

// The run configuration of a request. A count above 65535 is answered as a count of 0 is, with a
// WARN, rather than wrapped to a smaller count.
icmp::PingConfig ping_config(const tarnwick::IcmpPing::Request& message);

// Fills the reply's `ping_result`: every item converted, or the failure arm with its reason.
// `requested_count` is the request's 32-bit count, reported as sent.
void icmp_ping_response(const std::expected<icmp::PingResult, icmp::IcmpPingError>& outcome,
                        std::uint32_t requested_count, tarnwick::IcmpPing::Response& reply);

}  // namespace pal::rpc::utils
