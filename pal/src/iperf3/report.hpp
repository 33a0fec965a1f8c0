// The client's report in the reference tool's text, rendered from its JSON result: the connection
// lines, the column header of the mode, one line per stream and interval, and the summary.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pal::iperf3 {

std::string render_report(const nlohmann::json& result, bool udp, bool reverse);

// "3.12 GBytes" (bytes, powers of 1024) and "26.8 Gbits" (bits, powers of 1000), as the tool prints.
std::string format_bytes(double bytes);
std::string format_bits(double bits);

}  // namespace pal::iperf3
