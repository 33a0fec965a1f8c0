/*
 * Decides each cycle whether packet capture runs, starts and stops capture around test runs, and
 * triggers on-demand capture uploads. decide_capture reads the global pcap configuration and the
 * Wi-Fi context, and ends capture whenever it declines. handle_on_demand_capture drops a requested
 * moment that is expired, not newer than the moment stored in the vault, or already in the shared
 * OnDemandRetrievals set. Otherwise it hands the moment to the uploader, whose completion callback
 * removes it from that set.
 */
#include "runtime/src/runtimes/qev/packet_capture.hpp"

#include <fmt/format.h>

#include "runtime/src/models/config_lookups.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::runtimes::qev {

namespace {

log::Fields error_field(const char* name, const TarnwickError& e) { return {{name, e.message()}}; }

}  // namespace

asio::awaitable<bool> decide_capture(const DeviceConfig& config, const std::optional<models::WiFiContext>& wifi,
                                     PacketCaptureControl& capture) {
  const auto& pcap = config.global.pcap_configuration;
  bool run = false;
  // Capture needs pcap_enabled to be explicitly true and a mode other than "off"; a missing mode
  // is not equal to "off", so enabled with no mode still runs.
  if (pcap.pcap_enabled.value_or(false) && pcap.pcap_mode != std::optional<std::string>("off")) {
    log::trace(kRuntimeTarget, "PCAP is enabled on config");
    // With no Wi-Fi context the device is handled like a managed network, so capture runs.
    if (!wifi || !wifi->is_unmanaged_network(config)) {
      log::trace(kRuntimeTarget, "We are not on an unmanaged network");
      run = true;
    } else {
      log::trace(kRuntimeTarget, "We are on an unmanaged network");
      const auto* unmanaged = models::unmanaged_network_config(config);
      // Without an unmanaged-network entry in the configuration, there is no block to apply and
      // capture is allowed.
      if (unmanaged && unmanaged->second.prevent_packet_capture) {
        log::trace(kRuntimeTarget, "Unmanaged networks are blocked from performing PCAPs");
      } else {
        log::trace(kRuntimeTarget, "Unmanaged networks are allowed to perform PCAPs");
        run = true;
      }
    }
  } else {
    log::trace(kRuntimeTarget, "PCAP is disabled on config");
  }
  if (!run) {
    log::trace(kRuntimeTarget, "PCAP will not run this cycle");
    // The end call is made even if nothing was started this cycle, so a capture left running from
    // an earlier cycle is stopped too.
    auto stopped = co_await capture.end_pcap();
    if (!stopped) log::error(kRuntimeTarget, "Error stopping PCAP", error_field("err", stopped.error()));
  }
  co_return run;
}

asio::awaitable<void> start_capture_for_run(PacketCaptureControl& capture) {
  log::trace(kRuntimeTarget, "Starting PCAP for test cycle");
  auto started = co_await capture.start_pcap();
  if (!started) log::error(kRuntimeTarget, "Error starting PCAP", error_field("err", started.error()));
}

asio::awaitable<void> stop_capture_between_runs(PacketCaptureControl& capture) {
  log::trace(kRuntimeTarget, "Stopping PCAP between test cycles");
  auto stopped = co_await capture.end_pcap();
  if (!stopped) log::error(kRuntimeTarget, "Error stopping PCAP between cycles", error_field("err", stopped.error()));
}

asio::awaitable<void> stop_capture_after_trade_error(PacketCaptureControl& capture) {
  log::trace(kRuntimeTarget, "Stopping PCAP after global trade error");
  auto stopped = co_await capture.end_pcap();
  if (!stopped) log::error(kRuntimeTarget, "Error stopping PCAP", error_field("err", stopped.error()));
}

std::optional<std::uint64_t> parse_stored_moment(std::string_view text) {
  // Example: "+42" gives 42; "", "+" and "4a" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying, because value*10+digit fits only while value <=
    // (max-digit)/10. With "18446744073709551616", the value before the last digit is
    // 1844674407370955161, which is above 1844674407370955160, so parsing fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool OnDemandRetrievals::begin(std::uint64_t moment) {
  std::lock_guard lock(mutex_);
  // insert returns false for a moment already in the set, which is how a duplicate begin is
  // refused.
  return running_.insert(moment).second;
}

void OnDemandRetrievals::finish(std::uint64_t moment) {
  std::lock_guard lock(mutex_);
  running_.erase(moment);
}

asio::awaitable<void> handle_on_demand_capture(const DeviceConfig& config, DeviceVault& vault, EntityUploads& uploads,
                                               const std::shared_ptr<OnDemandRetrievals>& retrievals,
                                               const utils::WallClock& wall_clock) {
  const auto requested = config.global.pcap_configuration.on_demand_pcap;
  if (!requested) co_return;
  const std::uint64_t moment = *requested;
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(wall_clock.now().time_since_epoch()).count();
  const std::int64_t cutoff = static_cast<std::int64_t>(now_secs) - static_cast<std::int64_t>(kOnDemandExpirySecs);
  // The cutoff is signed, so a clock under the expiry window gives a negative cutoff and nothing
  // counts as expired. Example: with now at 10000, the cutoff is 6400; moment 6400 is skipped and
  // 6401 goes on.
  if (cutoff >= 0 && moment <= static_cast<std::uint64_t>(cutoff)) {
    log::warn(kRuntimeTarget,
              fmt::format("On-demand PCAP timestamp ({}) is more than expiry cutoff ({}), skipping upload.", moment, cutoff));
    co_return;
  }
  auto stored = co_await vault.get_secret(kLastOnDemandPcapKey);
  // A failed vault read skips the upload for this cycle; the same request is checked again on the
  // next cycle.
  if (!stored) {
    log::error(kRuntimeTarget, "Failed to retrieve last on-demand PCAP time", error_field("e", stored.error()));
    co_return;
  }
  std::optional<std::uint64_t> previous;
  // A missing or unparsable stored value leaves previous empty, so the request counts as new.
  if (*stored) previous = parse_stored_moment(**stored);
  if (previous && *previous >= moment) {
    log::trace(kRuntimeTarget,
               fmt::format("On-demand PCAP time {} is not newer than the last uploaded on-demand PCAP time {}, skipping upload",
                           moment, *previous));
    co_return;
  }
  if (!retrievals->begin(moment)) {
    log::trace(kRuntimeTarget, fmt::format("On-demand PCAP retrieval for time {} is still in progress", moment));
    co_return;
  }
  log::info(kRuntimeTarget, fmt::format("Attempting to upload on-demand PCAP for time {}", moment));
  // The callback holds its own copy of the shared_ptr, which keeps the tracker alive until the
  // retrieval completes and clears the moment. Only after that can a later cycle begin the same
  // moment again.
  uploads.spawn_on_demand_retrieval(moment, [retrievals, moment] { retrievals->finish(moment); });
}

}  // namespace tarnwick::runtimes::qev
