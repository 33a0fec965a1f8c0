/*
 * Turns an iperf3 request into client settings, runs the client in a helper process, and turns its
 * per-stream results into the reply. build_client checks request fields, where zero means unset.
 * run clamps duration and stream count, sends the settings as JSON on the helper's standard input,
 * bounds the helper's wall time, CPU time, memory and output, and decodes the outcome it writes to
 * standard output. build_response sums bytes over streams and derives the speed from the longest
 * stream span for reverse runs and from the requested duration otherwise.
 */
#include "pal/src/iperf3/handler.hpp"

#include "runtime/src/utils/ascii.hpp"

#include "pal/src/iperf3/helper_protocol.hpp"
#include "pal/src/iperf3/output_capture.hpp"
#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/program_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace pal::iperf3 {

namespace dbg = tarnwick::debug;

namespace {

// Zero, negatives and NaN give 0, since NaN fails the comparison; the bound literal rounds to 2^64
// as a double, so any value the cast could not hold gives the maximum.
std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string debug_text(const ClientSettings& s) {
  auto num = [](auto v) { return std::to_string(v); };
  return dbg::Struct("ClientSettings")
      .field("host", dbg::str(s.host))
      .field("port", num(s.port))
      .field("protocol", s.udp ? "Udp" : "Tcp")
      .field("reverse", dbg::boolean(s.reverse))
      .field("duration", dbg::option(s.duration, num))
      .field("parallel_streams", dbg::option(s.parallel_streams, num))
      .field("bandwidth_bps", dbg::option(s.bandwidth_bps, num))
      .field("window_bytes", dbg::option(s.window_bytes, num))
      .finish();
}

std::string debug_text(const std::vector<StreamResult>& streams) {
  return dbg::list_of(streams, [](const StreamResult& r) {
    return dbg::Struct("StreamResult")
        .field("bytes", std::to_string(r.bytes))
        .field("start", dbg::f64(r.start))
        .field("end", dbg::f64(r.end))
        .finish();
  });
}

std::expected<ClientSettings, Iperf3Error> build_client(const tarnwick::Iperf3::Request& request) {
  auto invalid = [](const char* text) { return std::unexpected(Iperf3Error{Iperf3Error::Kind::InvalidConfiguration, text}); };
  ClientSettings s;
  s.host = std::string(tarnwick::utils::trim_ascii_space(request.target()));
  if (s.host.empty()) return invalid("target must not be empty");
  // Zero is the request's unset value, so a port must be given; values above 65535 are refused
  // here rather than truncated by the cast below.
  if (request.port() == 0) return invalid("port must be explicitly provided in range 1..=65535");
  if (request.port() > 65535) return invalid("port must be in range 1..=65535");
  // Only 0 and 1 are accepted; 1 sets udp, 0 leaves TCP.
  if (request.protocol() != 0 && request.protocol() != 1) return invalid("invalid protocol");
  s.port = static_cast<std::uint16_t>(request.port());
  s.udp = request.protocol() == 1;
  s.reverse = request.reverse();
  // Zero in each optional field leaves the setting unset, so the client falls back to its own
  // default.
  if (request.duration() != 0) s.duration = request.duration();
  if (request.parallel_streams() != 0) s.parallel_streams = request.parallel_streams();
  // Mbps to bits per second in 64 bits: 100 gives 100,000,000.
  if (request.max_bandwidth_mbps() != 0) s.bandwidth_bps = std::uint64_t{request.max_bandwidth_mbps()} * 1'000'000;
  // Kilobytes to bytes, capped at the int32 maximum: 3,000,000 kB is 3,072,000,000 bytes and
  // becomes 2,147,483,647.
  if (request.window_size_kbytes() != 0)
    s.window_bytes = static_cast<std::int32_t>(std::min<std::uint64_t>(std::uint64_t{request.window_size_kbytes()} * 1024, 2147483647));
  return s;
}

tarnwick::Iperf3::Response build_response(const std::vector<StreamResult>& streams, const tarnwick::Iperf3::Request& request,
                                          std::string captured) {
  double longest = 0;
  std::uint64_t bytes = 0;
  for (const auto& s : streams) {
    const double t = s.end - s.start;
    // A NaN span is skipped; an infinite one is kept and reported as 0 s elapsed below.
    if (!std::isnan(t)) longest = std::max(longest, t);
    bytes += s.bytes;
  }
  tarnwick::Iperf3::Response r;
  r.set_elapsed_time_seconds(!std::isfinite(longest) ? 0.0f
                                                     : static_cast<float>(std::min<double>(longest, std::numeric_limits<float>::max())));
  if (request.reverse()) {
    r.set_rx_bytes(bytes);
    // Divides by the longest measured span: 125,000,000 bytes over 10 s give 100,000,000 bps; a
    // zero span gives 0.
    const double bps = static_cast<double>(bytes) * 8.0 / longest;
    r.set_download_speed_bps(longest > 0 && std::isfinite(bps) ? saturate(bps) : 0);
  } else {
    r.set_tx_bytes(bytes);
    // Forward runs divide by the requested duration, or 10 s when unset, rather than by the
    // measured span.
    const double d = request.duration() != 0 ? request.duration() : 10.0;
    const double bps = static_cast<double>(bytes) * 8.0 / d;
    r.set_upload_speed_bps(std::isinf(bps) ? 0 : saturate(bps));
  }
  r.set_stdout(std::move(captured));
  return r;
}

std::vector<std::filesystem::path> helper_candidates(const std::filesystem::path& exe, const char* named) {
  // A non-empty named path replaces the search and is the only candidate.
  if (named != nullptr && *named != '\0') return {named};
  return tarnwick::utils::program_file_candidates(exe, kHelperFile);
}

std::expected<std::filesystem::path, std::string> find_helper() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the iperf3 helper: /proc/self/exe: " + ec.message());
  const auto candidates = helper_candidates(exe, std::getenv(kHelperVariable));
  for (const auto& candidate : candidates)
    if (std::filesystem::exists(candidate, ec)) return candidate;
  std::string error = "the iperf3 helper is missing: " + candidates.front().string();
  // For three candidates A, B and C the text reads "missing: A (nor at B, C)".
  for (std::size_t i = 1; i < candidates.size(); ++i) error += (i == 1 ? " (nor at " : ", ") + candidates[i].string();
  if (candidates.size() > 1) error += ")";
  return std::unexpected(std::move(error));
}

std::expected<RunOutput, RunError> run(const ClientSettings& settings, const RunLimits& limits, const std::atomic<bool>& stop) {
  // The settings go to the helper over a pipe, which it may have closed by then.
  static std::once_flag sigpipe;
  // With SIGPIPE ignored, writing to the closed pipe returns an error instead of ending this
  // process; call_once makes the change once per process.
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto test_failed = [](std::string text) { return std::unexpected(RunError{RunFailure::Test, std::move(text)}); };
  // Held until run_program has reaped the helper: the capture's file is the helper's to write.
  auto capture = OutputCapture::start();
  if (!capture) return std::unexpected(RunError{RunFailure::CaptureStart, capture.error()});
  const auto helper = find_helper();
  if (!helper) return test_failed(helper.error());

  ClientSettings clamped = settings;
  // Duration is capped at one day and streams at kMaxStreams; the bounds below are computed from
  // these clamped values.
  if (clamped.duration) clamped.duration = std::min<std::uint32_t>(*clamped.duration, 86400);
  if (clamped.parallel_streams) clamped.parallel_streams = std::min(*clamped.parallel_streams, kMaxStreams);
  // A server that went silent mid-test, or that keeps the client busy with what it sends, is not
  // waited for past the test time by more than the two bounds.
  const auto bound = std::chrono::milliseconds(limits.connect_timeout_ms) + std::chrono::seconds(clamped.duration.value_or(10)) +
                     std::chrono::milliseconds(limits.receive_timeout_ms);
  // With the default limits and no duration: 10 s + 10 s + 15 s is a 35 s bound, and the CPU limit
  // is that bound rounded up to whole seconds, here 35 s.
  const auto cpu_limit = std::chrono::ceil<std::chrono::seconds>(bound);

  windows_wrappers::ProgramOptions options;
  options.timeout = bound;
  options.standard_input = encode_request({clamped, limits.connect_timeout_ms, capture->path()});
  options.capture_standard_error = false;
  // libiperf makes a temporary file for each stream, where TMPDIR says.
  options.environment = std::vector<std::string>{"TMPDIR=" + temporary_folder()};
  options.output_limit = kReportLimit;
  options.address_space_bytes = kHelperAddressSpace;
  options.cpu_time = cpu_limit;
  options.contained = true;
  options.stop = &stop;
  auto ran = windows_wrappers::run_program(helper->string(), {}, options);
  if (!ran) {
    // Each error from run_program gets its own message; cancellation, time-out and an oversized
    // report all end as test failures.
    if (ran.error() == std::errc::operation_canceled) return test_failed("run cancelled");
    if (ran.error() == std::errc::timed_out)
      return test_failed(fmt::format("the server stopped answering within the run's bound of {} s",
                                     std::chrono::duration<double>(bound).count()));
    if (ran.error() == std::errc::file_too_large) return test_failed("the client's report exceeds 16 MiB");
    return test_failed("cannot run the iperf3 helper " + helper->string() + ": " + ran.error().message());
  }
  if (ran->signal) {
    // A signal with CPU time at or past the limit is read as the CPU limit's kill; any other
    // signal is reported by number.
    if (ran->cpu_time >= cpu_limit) return test_failed(fmt::format("the client used up its CPU time limit of {} s", cpu_limit.count()));
    return test_failed(fmt::format("ended on signal {}", *ran->signal));
  }
  auto outcome = decode_outcome(std::move(ran->standard_output));
  // When the outcome is unreadable, a nonzero exit status is the likelier cause and is reported
  // instead; -1 stands for a missing status.
  if (!outcome) {
    if (ran->exit_code != 0) return test_failed(fmt::format("the iperf3 helper exited with status {}", ran->exit_code.value_or(-1)));
    return test_failed("the iperf3 helper's report is unreadable: " + outcome.error());
  }
  // A failure the helper reported itself passes through unchanged, with its own kind.
  return std::move(*outcome);
}

}  // namespace pal::iperf3
