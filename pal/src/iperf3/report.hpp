// The client's report in the reference tool's text, rendered from its JSON result: the connection
// lines, the column header of the mode, one line per stream and interval, and the summary.
#pragma once

#include "pal/src/iperf3/client.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace pal::iperf3 {

std::string render_report(const nlohmann::json& result, bool udp, bool reverse);

// The per-stream figures and the report from the client's JSON result.
std::expected<RunOutput, std::string> read_json_result(const std::string& json, const ClientSettings& settings);

// "3.12 GBytes" (bytes, powers of 1024) and "26.8 Gbits" (bits, powers of 1000), as the tool prints.
std::string format_bytes(double bytes);
std::string format_bits(double bits);

}  // namespace pal::iperf3
