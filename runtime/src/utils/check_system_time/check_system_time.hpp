// Compares the machine's clock with an NTP server: one SNTP exchange over UDP on the runtime's
// executor, the offset in whole seconds, and the rule that a check which cannot decide never
// reports the clock as out of sync.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"
#include "runtime/src/utils/clock.hpp"

namespace tarnwick::utils::check_system_time {

// More than this between the two clocks is out of sync; exactly this is still in sync.
inline constexpr std::uint64_t max_offset_seconds = 300;

struct NtpServer {
  std::string host;
  std::uint16_t port = 123;
  // How long one address is given to answer.
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(5)};

  static NtpServer from_settings(const RuntimeSettings& settings);
};

// Why one SNTP exchange failed.
enum class SntpFailure {
  Network,
  AddressResolve,
  ResponseAddressMismatch,
  IncorrectPayload,
  IncorrectOriginTimestamp,
  IncorrectMode,
  IncorrectResponseVersion,
  IncorrectStratumHeaders,
};
std::string_view sntp_failure_name(SntpFailure failure);
// Network and resolution trouble is allowable (the check stays undecided); a reply that breaks the
// protocol is an NTP error.
TarnwickError from_sntp_error(SntpFailure failure);

// The absolute difference in whole seconds between `wall` and the server's transmit time, trying
// each resolved address in turn; NtpError or NtpAllowableError when none answered properly.
asio::awaitable<TarnwickResult<std::uint64_t>> query_ntp_offset(const NtpServer& server, const WallClock& wall);

// True when the clock is more than 300 s off; false when in sync or undecided (logged).
asio::awaitable<bool> check_system_time(const NtpServer& server, const WallClock& wall = system_wall_clock());

}  // namespace tarnwick::utils::check_system_time
