// One iperf3 client run as data: the settings it is made from, and what it gives back or why it
// failed. Shared by the program and its iperf3 helper, which runs the client in a process of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pal::iperf3 {

// The client never runs more streams than this, whatever the request asks.
inline constexpr std::uint32_t kMaxStreams = 128;

struct ClientSettings {
  std::string host;
  std::uint16_t port = 0;
  bool udp = false;
  bool reverse = false;
  std::optional<std::uint32_t> duration;          // seconds; the client runs 10 s without one
  std::optional<std::uint32_t> parallel_streams;  // the client uses 1 without one
  std::optional<std::uint64_t> bandwidth_bps;
  std::optional<std::int32_t> window_bytes;
};

struct StreamResult {
  std::uint64_t bytes = 0;
  double start = 0;
  double end = 0;
};

// What a finished run gives: the client's JSON result, as the capture read it back.
struct RunOutput {
  std::vector<StreamResult> streams;
  std::string report;  // the client's report in the reference tool's text
};

// The run's parts that can fail on their own, each with the status the call ends with.
enum class RunFailure { CaptureStart, Test, CaptureRead };
struct RunError {
  RunFailure failure;
  std::string text;
};

}  // namespace pal::iperf3
