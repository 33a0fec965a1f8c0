/*
 * Turns an ICMP ping request into a run configuration, and the run's outcome into the reply.
 * ping_config checks the 32-bit requested count against the 16 bits a run can hold.
 * icmp_ping_response fills either the failure arm or the success arm. The success arm gets one
 * entry per item plus received, dropped and sent tallies.
 */
#include "pal/src/rpc/utils/icmp_response.hpp"

#include "runtime/src/utils/log.hpp"

#include <limits>

namespace pal::rpc::utils {

icmp::PingConfig ping_config(const tarnwick::IcmpPing::Request& message) {
  icmp::PingConfig config;
  config.target = message.target();
  // A count the run cannot number in 16 bits is not wrapped to a smaller one: it is answered as a
  // run of no echoes is.
  if (message.count() > std::numeric_limits<std::uint16_t>::max()) {
    tarnwick::log::warn("pal::rpc::service", "ICMP ping count above 65535 refused; no echo is sent",
              {{"count", std::to_string(message.count())}});
    // A count of 70000 becomes 0 here, not 70000 mod 65536 = 4464.
    config.count = 0;
  } else {
    config.count = static_cast<std::uint16_t>(message.count());
  }
  config.timeout = message.timeout();
  config.packetsize = message.packetsize();
  // interval_ms is copied only when the request carries it; otherwise the config keeps whatever
  // PingConfig starts with.
  if (message.has_interval_ms()) config.interval_ms = message.interval_ms();
  return config;
}


void icmp_ping_response(const std::expected<icmp::PingResult, icmp::IcmpPingError>& outcome,
                        std::uint32_t requested_count, tarnwick::IcmpPing::Response& reply) {
  if (!outcome) {
    tarnwick::log::error("pal::rpc::utils", "Error while performing IcmpPing", {{"error", outcome.error().debug()}});
    // The error's failure reason is cast straight to the wire enum, so the two enumerations must
    // keep the same numbers.
    reply.mutable_failure()->set_failure_reason(static_cast<tarnwick::PingFailureReason>(outcome.error().failure_reason()));
    return;
  }
  // A run with no items is reported as failure UNSPECIFIED, not as a success with zero counts.
  if (outcome->items.empty()) {
    reply.mutable_failure()->set_failure_reason(tarnwick::UNSPECIFIED);
    return;
  }
  auto* success = reply.mutable_success();
  std::uint32_t received = 0, dropped = 0;
  for (const auto& item : outcome->items) {
    auto* out = success->add_items();
    out->set_byte_count(static_cast<std::uint32_t>(item.byte_count));
    out->set_ip_address(item.ip_address.to_string());
    out->set_icmp_sequence(item.icmp_sequence);
    out->set_ttl(item.ttl);
    if (const auto* rtt = std::get_if<std::chrono::nanoseconds>(&item.result)) {
      // The round trip is truncated to whole milliseconds, so 1,999,999 ns gives 1.
      out->set_rtt_ms(static_cast<std::uint32_t>(rtt->count() / 1'000'000));
      ++received;
    } else {
      out->set_error(std::get<icmp::IcmpEchoError>(item.result).code());
      ++dropped;
    }
  }
  success->set_mtr_received_packets(received);
  success->set_mtr_dropped_packets(dropped);
  // Sent is the requested 32-bit count, not received plus dropped. With 5 requested and 4 items of
  // which 3 answered, the reply reports 3 received, 1 dropped and 5 sent.
  success->set_mtr_sent_packets(requested_count);
}

}  // namespace pal::rpc::utils
