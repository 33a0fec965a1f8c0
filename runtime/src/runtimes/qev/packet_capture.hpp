// Packet capture around the runs of a test cycle, and on-demand captures the backend asks for.
// None of this can end a cycle: every failure is logged and the cycle goes on.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::runtimes::qev {

inline constexpr std::uint64_t kOnDemandExpirySecs = 3600;
inline constexpr const char* kLastOnDemandPcapKey = "last_on_demand_pcap_timestamp";

// Whether capture runs this cycle; stops a capture that may still run when it does not.
asio::awaitable<bool> decide_capture(const DeviceConfig& config, const std::optional<models::WiFiContext>& wifi,
                                     PacketCaptureControl& capture);

asio::awaitable<void> start_capture_for_run(PacketCaptureControl& capture);
asio::awaitable<void> stop_capture_between_runs(PacketCaptureControl& capture);
asio::awaitable<void> stop_capture_after_trade_error(PacketCaptureControl& capture);

// "+"? then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_stored_moment(std::string_view text);

// The on-demand moments whose retrieval and upload are still under way. They outlive cycles and
// passes, so one tracker serves the whole process; without it every cycle within the hour would
// request the same capture again until the first upload had stored its moment.
class OnDemandRetrievals {
 public:
  // Marks `moment` as in progress; false when it already is.
  bool begin(std::uint64_t moment);
  void finish(std::uint64_t moment);

 private:
  std::mutex mutex_;
  std::set<std::uint64_t> running_;
};

// Once per cycle: retrieves the capture the configuration asks for, unless it is expired, already
// uploaded or being retrieved.
asio::awaitable<void> handle_on_demand_capture(const DeviceConfig& config, DeviceVault& vault, EntityUploads& uploads,
                                               const std::shared_ptr<OnDemandRetrievals>& retrievals,
                                               const utils::WallClock& wall_clock);

}  // namespace tarnwick::runtimes::qev
