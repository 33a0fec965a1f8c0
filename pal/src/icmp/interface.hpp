// One ICMP ping run: `count` echoes to one address, strictly one after another.
#pragma once

#include "pal/src/icmp/echo_client.hpp"
#include "pal/src/icmp/icmp_error.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pal::icmp {

struct PingConfig {
  std::string target;
  std::uint16_t count = 0;
  std::uint64_t timeout = 0;  // milliseconds per echo
  std::uint32_t packetsize = 0;
  std::optional<std::uint64_t> interval_ms;
};

struct PingItem {
  std::uint64_t byte_count = 0;
  asio::ip::address ip_address;
  std::uint16_t icmp_sequence = 0;
  std::uint8_t ttl = 255;
  // The round trip, or why the echo failed. The reply carries whole milliseconds; the monotonic
  // measurement is kept for the benchmark.
  std::variant<std::chrono::nanoseconds, IcmpEchoError> result;
};

struct PingResult {
  std::vector<PingItem> items;
};

std::string debug_text(const PingConfig& config);
std::string debug_text(const PingItem& item);
std::string debug_text(const PingResult& result);

namespace interface {

inline constexpr std::string_view kLogTarget = "pal::icmp::interface";

asio::awaitable<std::expected<PingResult, IcmpPingError>> ping(PingConfig config, const EchoClientFactory& factory);
asio::awaitable<std::expected<PingResult, IcmpPingError>> ping(PingConfig config);

}  // namespace interface
}  // namespace pal::icmp
