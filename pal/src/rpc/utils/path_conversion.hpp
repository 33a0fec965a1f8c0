// The paths of a path-observation trace as the reply carries them: round-trip durations become
// whole milliseconds as 32-bit floats, and an absent round trip stays absent.
#pragma once

#include "rpc/src/messages.hpp"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace pal::rpc::utils {

// A duration as the trace reports it: whole seconds and the nanoseconds below one second.
struct TraceDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

// One hop of a probe series, as the trace result holds it.
struct TraceNode {
  std::optional<asio::ip::address> ip_address;
  std::optional<TraceDuration> rtt;
  std::uint8_t ttl = 0;
  std::optional<std::uint16_t> sport;
  std::optional<std::uint16_t> dport;
};

// One probe series of a trace result.
struct TracePath {
  std::vector<TraceNode> nodes;
  bool is_destination_reachable = false;
  std::optional<TraceDuration> rtt;
};

// Whole milliseconds (exact, in 128 bits; the fraction dropped) as the nearest 32-bit float.
float whole_millis_f32(TraceDuration d);

std::vector<tarnwick::Node> collect_vantrel_nodes(std::vector<TraceNode> nodes);
std::vector<tarnwick::Path> vantrel_paths_to_rpc(std::vector<TracePath> paths);

}  // namespace pal::rpc::utils
