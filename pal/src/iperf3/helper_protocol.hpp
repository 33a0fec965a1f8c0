// What passes between the program and its iperf3 helper, the executable `qev_zeruz_iperf3` that runs
// the libiperf client in a process of its own: the run's settings go in on the helper's standard
// input, its outcome comes back on its standard output. The program reads that outcome as it reads
// anything from outside: a helper that met a hostile server may send anything.
#pragma once

#include "pal/src/iperf3/client.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pal::iperf3 {

// The helper's file name, beside the program or in its library folder.
inline constexpr std::string_view kHelperFile = "qev_zeruz_iperf3";
// When set (and not empty), the helper is this file and no other: for test programs and drivers,
// which live elsewhere in a build folder.
inline constexpr const char* kHelperVariable = "TARNWICK_IPERF3_HELPER";
// An honest report of 128 streams over 60 s is about 0.6 MB.
inline constexpr std::size_t kReportLimit = std::size_t{16} << 20;
// How much of an error text from the helper the program repeats: an honest one is a line of
// libiperf's or ours, and anything longer would only travel on into a status message.
inline constexpr std::size_t kHelperErrorLimit = 1024;
// 128 streams grow by about 0.34 MB a second of test: at least 14 minutes of that.
inline constexpr std::uint64_t kHelperAddressSpace = std::uint64_t{512} << 20;

struct HelperRequest {
  ClientSettings settings;
  int connect_timeout_ms = 0;
  std::string capture_path;  // where the client writes its report
};

std::string encode_request(const HelperRequest& request);
std::expected<HelperRequest, std::string> decode_request(std::string_view text);

using RunOutcome = std::expected<RunOutput, RunError>;

// A status line ("ok", "test", "capture-start" or "capture-read"); after "ok" the stream count and
// one line per stream (bytes, start, end), then the report; after the others the error text.
std::string encode_outcome(const RunOutcome& outcome);
// The outcome, or why the text is not one (at most kMaxStreams streams). The report is the text's
// own storage. An error text is cut to kHelperErrorLimit bytes on a UTF-8 boundary (with the cut
// marker); a report that is not UTF-8 is the capture-read failure the helper itself would report.
std::expected<RunOutcome, std::string> decode_outcome(std::string text);

}  // namespace pal::iperf3
