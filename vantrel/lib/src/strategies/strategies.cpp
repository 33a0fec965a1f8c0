/*
 * Routes each step of a trace by strategy: create_handle opens a handle, and send_probes and
 * receive_replies pass it to the injection send and receive. Only Injection gets through; any
 * other strategy is refused with unsupported_strategy before anything is opened or sent. A handle
 * whose kind is not Channel is refused as a programming error, so the caller must use the same
 * strategy for all three calls.
 */
#include "vantrel/lib/src/strategies/strategies.hpp"

#include "vantrel/lib/src/strategies/injection/receive.hpp"

namespace vantrel::strategies {

namespace {

// The message names both sides, e.g. "Invalid combination: Injection strategy with <kind> handle",
// with the kind taken from handle_kind_name.
StrategyError invalid_combination(VantrelStrategy strategy, const StrategyHandle& handle) {
  return StrategyError::programming("Invalid combination: " + std::string(strategy_name(strategy)) +
                                    " strategy with " + std::string(handle_kind_name(handle.kind)) + " handle");
}

}  // namespace

Result<StrategyHandle> create_handle(TraceSystem& system, VantrelStrategy strategy, VantrelProtocol protocol,
                                     const VantrelConfig& config) {
  // Checked before injection::handle runs, so a refused strategy leaves no handle to close.
  if (strategy != VantrelStrategy::Injection) return std::unexpected(StrategyError::unsupported_strategy(strategy));
  return injection::handle(system, protocol, config.interface);
}

Result<injection::SentProbes> send_probes(TraceSystem& system, VantrelStrategy strategy, StrategyHandle& handle,
                                          const std::vector<Probe>& probes) {
  if (strategy != VantrelStrategy::Injection) return std::unexpected(StrategyError::unsupported_strategy(strategy));
  if (handle.kind != HandleKind::Channel) return std::unexpected(invalid_combination(strategy, handle));
  return injection::send(system, handle, probes);
}

Result<std::vector<ReceivedPacket>> receive_replies(TraceSystem& system, VantrelStrategy strategy, StrategyHandle& handle,
                                                    Duration timeout, const std::vector<Probe>& sent) {
  if (strategy != VantrelStrategy::Injection) return std::unexpected(StrategyError::unsupported_strategy(strategy));
  if (handle.kind != HandleKind::Channel) return std::unexpected(invalid_combination(strategy, handle));
  return injection::receive(system, handle, timeout, sent);
}

}  // namespace vantrel::strategies
