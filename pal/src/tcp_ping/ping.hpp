// TCP ping: a series of TCP connects from random high source ports, each timed and closed at once.
#pragma once

#include "rpc/src/messages.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pal::tcp_ping {

inline constexpr std::string_view kLogTarget = "pal::tcp_ping::ping";

// A port drawn uniformly from 49152 to 65534 inclusive.
std::uint16_t random_source_port();

// One line per item ("{port} -> {rtt}ms", "{port} - An error occurred: {reason}"), joined by "\n".
std::string format_results(const std::vector<tarnwick::TcpPing::Item>& items);

// The connect time of each attempt that connected, as the monotonic clock measured it; the
// reply only carries whole milliseconds.
struct Timings {
  std::vector<std::chrono::nanoseconds> connect_times;
};

// One whole TcpPing call: every attempt in order, then the reply. Never fails.
asio::awaitable<tarnwick::TcpPing::Response> ping(const tarnwick::TcpPing::Request& request, Timings* timings = nullptr);

}  // namespace pal::tcp_ping
