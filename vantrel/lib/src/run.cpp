/*
 * Runs one trace as a fixed chain: refuse an unserved strategy, pick the source address, build the
 * probes, open the handle, send, receive until the timeout, then match replies to probes and build
 * the result. A failing step returns at once. The handle travels through an out-parameter, so run
 * hands it back open with either outcome.
 */
#include "vantrel/lib/src/run.hpp"

#include "vantrel/lib/src/strategies/common/build_probes.hpp"
#include "vantrel/lib/src/strategies/common/correlation.hpp"
#include "vantrel/lib/src/strategies/common/source_address.hpp"
#include "vantrel/lib/src/strategies/strategies.hpp"

namespace vantrel {

namespace {

// The steps of one run; the handle, once open, is left in `handle` on every way out.
Result<Vantrel> trace(TraceSystem& system, std::optional<StrategyHandle>& handle, const IpAddress& target_ip,
                      VantrelProtocol protocol, std::optional<std::uint16_t> sport, std::optional<std::uint16_t> dport,
                      const VantrelConfig& config) {
  // An unset strategy means Injection, the only value the next line lets through.
  const VantrelStrategy strategy = config.strategy.value_or(VantrelStrategy::Injection);
  // Nothing is opened, sent or timed before a strategy this platform does not serve is refused.
  if (strategy != VantrelStrategy::Injection) return std::unexpected(StrategyError::unsupported_strategy(strategy));
  auto source = source_address(target_ip);
  if (!source) return std::unexpected(std::move(source.error()));
  // Probes are built before the handle is opened, so a failure here leaves nothing open.
  auto probes = strategies::common::build_probes(source->ip, target_ip, protocol, config, sport, dport);
  if (!probes) return std::unexpected(std::move(probes.error()));
  auto opened = strategies::create_handle(system, strategy, protocol, config);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The handle is stored before sending, so a later failure still returns it to the caller open.
  handle = std::move(*opened);
  // Timing starts after the handle opens and stops once receiving returns, so total_time covers
  // sending and waiting but not opening.
  const auto start = system.clock.now();
  auto sent = strategies::send_probes(system, strategy, *handle, *probes);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto received = strategies::receive_replies(system, strategy, *handle, config.timeout, sent->probes);
  if (!received) return std::unexpected(std::move(received.error()));
  const Duration total_time = elapsed_between(start, system.clock.now());
  auto matched = match_replies(std::move(sent->probes), std::move(*received), std::move(sent->next_hop), total_time);
  // The result gets config.strategy as given, possibly unset, not the defaulted value.
  return build_result(std::move(matched), config.nqueries, config.strategy, target_ip);
}

}  // namespace

RunOutcome run(const IpAddress& target_ip, VantrelProtocol protocol, std::optional<std::uint16_t> sport,
               std::optional<std::uint16_t> dport, VantrelConfig config) {
  return run(machine_system(), target_ip, protocol, sport, dport, std::move(config));
}

RunOutcome run(TraceSystem& system, const IpAddress& target_ip, VantrelProtocol protocol,
               std::optional<std::uint16_t> sport, std::optional<std::uint16_t> dport, VantrelConfig config) {
  std::optional<StrategyHandle> handle;
  auto result = trace(system, handle, target_ip, protocol, sport, dport, config);
  // The handle is empty when the failure came before create_handle succeeded.
  return {std::move(result), std::move(handle)};
}

}  // namespace vantrel
