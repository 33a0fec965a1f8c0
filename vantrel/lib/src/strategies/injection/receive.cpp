#include "vantrel/lib/src/strategies/injection/receive.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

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

// For each probe the one reply that pairs with it best, in the order the replies were received. What
// others send can displace a probe's reply only with one that pairs better, or as well and sooner, and
// what is held grows with the probes, never with the frames read.
class BestReplies {
 public:
  explicit BestReplies(const std::vector<Probe>& sent) : index_(sent), held_(sent.size()) {}

  // `reply`, received at `at`, held for its probe when it pairs better than the one held.
  void offer(ReplyFrame& reply, Instant at) {
    const auto pairing = index_.pair(reply.identifiers);
    if (!pairing) return;
    // The target copies an echo's header back and a NAT restores it, so an echo reply whose header
    // is not the probe's is another sender's echo, whatever its payload says. A router's quote may
    // be rewritten on the way: an error pairs by either identifier.
    if (reply.echo_reply && pairing->header != IdentifierMatchState::Matched) return;
    const Rank rank = rank_of(*pairing);
    auto& slot = held_[pairing->probe];
    if (slot && !(rank < slot->rank)) return;
    if (!slot) ++count_;
    slot = Held{next_++, rank, ReceivedPacket{at, reply.src, reply.dst, std::move(reply.identifiers)}};
  }

  std::size_t size() const { return count_; }

  std::vector<ReceivedPacket> take() {
    std::vector<Held*> order;
    order.reserve(count_);
    for (auto& slot : held_) {
      if (slot) order.push_back(&*slot);
    }
    std::sort(order.begin(), order.end(), [](const Held* a, const Held* b) { return a->received < b->received; });
    std::vector<ReceivedPacket> out;
    out.reserve(order.size());
    for (auto* h : order) out.push_back(std::move(h->packet));
    return out;
  }

 private:
  // Fewer states Mismatched, then more states Matched: the smaller pairs better.
  using Rank = std::pair<int, int>;
  static Rank rank_of(const ProbeIndex::Pairing& p) {
    auto count = [&](IdentifierMatchState s) { return int{p.payload == s} + int{p.header == s}; };
    return {count(IdentifierMatchState::Mismatched), -count(IdentifierMatchState::Matched)};
  }

  struct Held {
    std::uint64_t received;  // its place among the replies held, in the order received
    Rank rank;
    ReceivedPacket packet;
  };

  ProbeIndex index_;
  std::vector<std::optional<Held>> held_;  // by the probe's place in the sent list
  std::size_t count_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace

Result<std::vector<ReceivedPacket>> receive(TraceSystem& system, StrategyHandle& handle, Duration timeout,
                                            const std::vector<Probe>& sent) {
  if (handle.kind != HandleKind::Channel || !handle.receiver)
    return std::unexpected(StrategyError::programming("Expected Channel handle for injection strategy"));
  BestReplies received(sent);
  const auto start = system.clock.now();
  const Ticks limit = clock_ticks(timeout);
  for (;;) {
    const auto elapsed = system.clock.now() - start;
    if (elapsed >= limit) {
      log::debug(kReceiveLoopTarget, "Packet receive loop completed", [&] {
        return log::Fields{{"packets_received", std::to_string(received.size())},
                           {"elapsed_time", elapsed_text(system.clock.now() - start)}};
      });
      return received.take();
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
    if (auto reply = read_reply_frame(frame)) received.offer(*reply, system.clock.now());
  }
}

}  // namespace vantrel::injection
