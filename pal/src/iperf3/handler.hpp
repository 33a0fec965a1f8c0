// One iperf3 throughput test as a client: the request checked and turned into client settings, the
// run on a worker thread, its per-stream figures turned into the reply.
#pragma once

#include "pal/src/iperf3/iperf3_error.hpp"
#include "rpc/src/messages.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pal::iperf3 {

inline constexpr std::string_view kLogTarget = "pal::iperf3::handler";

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

std::string debug_text(const ClientSettings& settings);

struct StreamResult {
  std::uint64_t bytes = 0;
  double start = 0;
  double end = 0;
};

std::string debug_text(const std::vector<StreamResult>& streams);

// Checks the request (target, port, protocol, in that order) and makes the settings.
std::expected<ClientSettings, Iperf3Error> build_client(const tarnwick::Iperf3::Request& request);

// The reply's figures from the per-stream results; `captured` becomes `stdout` unchanged.
tarnwick::Iperf3::Response build_response(const std::vector<StreamResult>& streams,
                                          const tarnwick::Iperf3::Request& request, std::string captured);

// What a finished run gives: the client's JSON result, as the capture read it back.
struct RunOutput {
  std::vector<StreamResult> streams;
  std::string report;  // the client's report in the reference tool's text
};

// Bounds on every wait for the server: the control connection's set-up, and how long a run may
// overstay its test time before it is given up.
struct RunLimits {
  int connect_timeout_ms = 10000;
  int receive_timeout_ms = 15000;
};

// The run's parts that can fail on their own, each with the status the call ends with.
enum class RunFailure { CaptureStart, Test, CaptureRead };
struct RunError {
  RunFailure failure;
  std::string text;
};

// Runs one test; blocks. Holds the process's output capture from start to end; `stop` shuts the
// run's control connection down so the client ends at once.
std::expected<RunOutput, RunError> run(const ClientSettings& settings, const RunLimits& limits, const std::atomic<bool>& stop);

// The per-stream figures and the report from the client's JSON result.
std::expected<RunOutput, std::string> read_json_result(const std::string& json, const ClientSettings& settings);

}  // namespace pal::iperf3
