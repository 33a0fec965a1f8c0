#include "vantrel/lib/src/run.hpp"

#include "vantrel/lib/src/strategies/common/build_probes.hpp"
#include "vantrel/lib/src/strategies/common/correlation.hpp"
#include "vantrel/lib/src/strategies/common/source_address.hpp"
#include "vantrel/lib/src/strategies/strategies.hpp"

namespace vantrel {

Result<Vantrel> run(const IpAddress& target_ip, VantrelProtocol protocol, std::optional<std::uint16_t> sport,
                    std::optional<std::uint16_t> dport, VantrelConfig config) {
  return run(machine_system(), target_ip, protocol, sport, dport, std::move(config));
}

Result<Vantrel> run(TraceSystem& system, const IpAddress& target_ip, VantrelProtocol protocol,
                    std::optional<std::uint16_t> sport, std::optional<std::uint16_t> dport, VantrelConfig config) {
  const VantrelStrategy strategy = config.strategy.value_or(VantrelStrategy::Injection);
  // Nothing is opened, sent or timed before a strategy this platform does not serve is refused.
  if (strategy != VantrelStrategy::Injection) return std::unexpected(StrategyError::unsupported_strategy(strategy));
  auto source = source_address(target_ip);
  if (!source) return std::unexpected(std::move(source.error()));
  auto probes = strategies::common::build_probes(source->ip, target_ip, protocol, config, sport, dport);
  if (!probes) return std::unexpected(std::move(probes.error()));
  // The handle closes both halves of its channel on every way out of here.
  auto handle = strategies::create_handle(system, strategy, protocol, config);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const auto start = system.clock.now();
  auto sent = strategies::send_probes(system, strategy, *handle, *probes);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto received = strategies::receive_replies(system, strategy, *handle, config.timeout);
  if (!received) return std::unexpected(std::move(received.error()));
  const Duration total_time = elapsed_between(start, system.clock.now());
  auto matched = match_replies(std::move(sent->probes), std::move(*received), std::move(sent->next_hop), total_time);
  return build_result(std::move(matched), config.nqueries, config.strategy, target_ip);
}

}  // namespace vantrel
