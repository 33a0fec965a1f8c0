#include "vantrel/lib/src/strategies/injection/receive.hpp"

#include <chrono>
#include <thread>

#include "runtime/src/utils/debug_text.hpp"
#include "vantrel/lib/src/log.hpp"
#include "vantrel/lib/src/strategies/common/correlation.hpp"
#include "vantrel/lib/src/strategies/injection/reply_frame.hpp"

namespace vantrel::injection {

namespace {

constexpr std::string_view kReceiveLoopTarget = "vantrel::strategies::injection::receive";

using Ticks = tarnwick::utils::MonotonicClock::duration;

// A wait beyond any trace stands for "never": the clock's range ends some centuries out.
Ticks clock_ticks(Duration d) {
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  return std::chrono::duration_cast<Ticks>(std::chrono::seconds(std::min(d.secs, kLongest)) + std::chrono::nanoseconds(d.nanos));
}

std::string elapsed_text(Ticks d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;
  return tarnwick::debug::duration(static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000));
}

}  // namespace

Result<std::vector<ReceivedPacket>> receive(TraceSystem& system, StrategyHandle& handle, Duration timeout,
                                            const std::vector<Probe>& sent) {
  if (handle.kind != HandleKind::Channel || !handle.receiver)
    return std::unexpected(StrategyError::programming("Expected Channel handle for injection strategy"));
  const ProbeIndex probes(sent);
  std::vector<ReceivedPacket> received;
  const auto start = system.clock.now();
  const Ticks limit = clock_ticks(timeout);
  for (;;) {
    const auto elapsed = system.clock.now() - start;
    if (elapsed >= limit) {
      log::debug(kReceiveLoopTarget, "Packet receive loop completed", [&] {
        return log::Fields{{"packets_received", std::to_string(received.size())},
                           {"elapsed_time", elapsed_text(system.clock.now() - start)}};
      });
      return received;
    }
    std::unique_lock lock(*handle.receiver_mutex);
    auto next = handle.receiver->next(limit - elapsed);
    if (!next) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!*next) continue;
    auto frame = **next;
    log::debug(kReceiveLoopTarget, "Received raw packet data", [&] { return log::Fields{{"packet_len", std::to_string(frame.size())}}; });
    if (auto reply = read_reply_frame(frame); reply && probes.pairs(reply->identifiers)) {
      received.push_back(ReceivedPacket{system.clock.now(), reply->src, reply->dst, std::move(reply->identifiers)});
    }
  }
}

}  // namespace vantrel::injection
