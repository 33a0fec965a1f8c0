// One iperf3 throughput test as a client: the request checked and turned into client settings, the
// run in the iperf3 helper (a process of its own, started and awaited from a worker thread), its
// per-stream figures turned into the reply.
#pragma once

#include "pal/src/iperf3/client.hpp"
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

std::string debug_text(const ClientSettings& settings);

std::string debug_text(const std::vector<StreamResult>& streams);

// Checks the request (target, port, protocol, in that order) and makes the settings.
std::expected<ClientSettings, Iperf3Error> build_client(const tarnwick::Iperf3::Request& request);

// The reply's figures from the per-stream results; `captured` becomes `stdout` unchanged.
tarnwick::Iperf3::Response build_response(const std::vector<StreamResult>& streams,
                                          const tarnwick::Iperf3::Request& request, std::string captured);

// Bounds on every wait for the server: the control connection's set-up, and how long a run may
// overstay its test time before it is given up.
struct RunLimits {
  int connect_timeout_ms = 10000;
  int receive_timeout_ms = 15000;
};

// Runs one test in the iperf3 helper; blocks. Holds the process's output capture from the start
// until the helper is reaped. The helper is killed when `stop` is raised, when the run outlives its
// bound (the connect time-out, the test time and the receive bound), or when its report passes
// kReportLimit; it may use kHelperAddressSpace of memory and CPU time up to the run's bound.
std::expected<RunOutput, RunError> run(const ClientSettings& settings, const RunLimits& limits, const std::atomic<bool>& stop);

}  // namespace pal::iperf3
