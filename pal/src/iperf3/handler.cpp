#include "pal/src/iperf3/handler.hpp"

#include "runtime/src/utils/ascii.hpp"

#include "pal/src/iperf3/output_capture.hpp"
#include "pal/src/iperf3/report.hpp"
#include "runtime/src/utils/debug_text.hpp"

#include <iperf_api.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <limits>
#include <mutex>
#include <thread>

namespace pal::iperf3 {

namespace dbg = tarnwick::debug;

namespace {

constexpr std::uint64_t kDefaultUdpRate = 1'000'000;  // bits per second, the reference client's own


std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The test and the one log stream it opens; both go on every way out of a run.
struct TestHandle {
  iperf_test* test = nullptr;
  ~TestHandle() {
    if (test != nullptr) {
      iperf_close_logfile(test);
      iperf_free_test(test);
    }
  }
};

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
  if (request.port() == 0) return invalid("port must be explicitly provided in range 1..=65535");
  if (request.port() > 65535) return invalid("port must be in range 1..=65535");
  if (request.protocol() != 0 && request.protocol() != 1) return invalid("invalid protocol");
  s.port = static_cast<std::uint16_t>(request.port());
  s.udp = request.protocol() == 1;
  s.reverse = request.reverse();
  if (request.duration() != 0) s.duration = request.duration();
  if (request.parallel_streams() != 0) s.parallel_streams = request.parallel_streams();
  if (request.max_bandwidth_mbps() != 0) s.bandwidth_bps = std::uint64_t{request.max_bandwidth_mbps()} * 1'000'000;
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
    if (!std::isnan(t)) longest = std::max(longest, t);
    bytes += s.bytes;
  }
  tarnwick::Iperf3::Response r;
  r.set_elapsed_time_seconds(!std::isfinite(longest) ? 0.0f
                                                     : static_cast<float>(std::min<double>(longest, std::numeric_limits<float>::max())));
  if (request.reverse()) {
    r.set_rx_bytes(bytes);
    const double bps = static_cast<double>(bytes) * 8.0 / longest;
    r.set_download_speed_bps(longest > 0 && std::isfinite(bps) ? saturate(bps) : 0);
  } else {
    r.set_tx_bytes(bytes);
    const double d = request.duration() != 0 ? request.duration() : 10.0;
    const double bps = static_cast<double>(bytes) * 8.0 / d;
    r.set_upload_speed_bps(std::isinf(bps) ? 0 : saturate(bps));
  }
  r.set_stdout(std::move(captured));
  return r;
}

std::expected<RunOutput, std::string> read_json_result(const std::string& json, const ClientSettings& settings) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("unreadable iperf3 result: ") + e.what());
  }
  try {
    if (doc.contains("error")) return std::unexpected(doc["error"].get<std::string>());
    RunOutput out;
    for (const auto& stream : doc.at("end").value("streams", nlohmann::json::array())) {
      const char* side = settings.udp ? "udp" : (settings.reverse ? "receiver" : "sender");
      if (!stream.contains(side)) continue;
      const auto& figures = stream[side];
      out.streams.push_back({figures.value("bytes", std::uint64_t{0}), figures.value("start", 0.0), figures.value("end", 0.0)});
    }
    out.report = render_report(doc, settings.udp, settings.reverse);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("unreadable iperf3 result: ") + e.what());
  }
}

std::expected<RunOutput, RunError> run(const ClientSettings& settings, const RunLimits& limits, const std::atomic<bool>& stop) {
  // libiperf writes to sockets that a server may close at any time.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  auto capture = OutputCapture::start();
  if (!capture) return std::unexpected(RunError{RunFailure::CaptureStart, capture.error()});

  TestHandle handle;
  handle.test = iperf_new_test();
  if (handle.test == nullptr || iperf_defaults(handle.test) < 0)
    return std::unexpected(RunError{RunFailure::Test, "failed to build iperf3 client: cannot allocate the test"});
  iperf_test* t = handle.test;
  iperf_set_test_role(t, 'c');
  iperf_set_test_server_hostname(t, settings.host.c_str());
  iperf_set_test_server_port(t, settings.port);
  if (set_protocol(t, settings.udp ? Pudp : Ptcp) < 0)
    return std::unexpected(RunError{RunFailure::Test, std::string("failed to build iperf3 client: ") + iperf_strerror(i_errno)});
  iperf_set_test_blksize(t, settings.udp ? DEFAULT_UDP_BLKSIZE : DEFAULT_TCP_BLKSIZE);
  iperf_set_test_rate(t, settings.bandwidth_bps.value_or(settings.udp ? kDefaultUdpRate : 0));
  iperf_set_test_reverse(t, settings.reverse ? 1 : 0);
  if (settings.duration) iperf_set_test_duration(t, static_cast<int>(std::min<std::uint32_t>(*settings.duration, 86400)));
  if (settings.parallel_streams) iperf_set_test_num_streams(t, static_cast<int>(std::min<std::uint32_t>(*settings.parallel_streams, 128)));
  if (settings.window_bytes) iperf_set_test_socket_bufsize(t, *settings.window_bytes);
  iperf_set_test_connect_timeout(t, limits.connect_timeout_ms);
  iperf_set_test_json_output(t, 1);
  // The client opens the log file named here itself when its run starts, replacing whatever
  // stream the test held; opening it beforehand as well would leave that first stream, and its
  // descriptor, behind after every run.
  iperf_set_test_logfile(t, capture->path().c_str());

  // A stop shuts the control connection down; the client then ends its run and frees its sockets.
  // So does a run that overstays its test time by the receive bound: a server that went silent
  // mid-test is not waited for without end.
  const auto overdue = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.connect_timeout_ms) +
                       std::chrono::seconds(iperf_get_test_duration(t)) + std::chrono::milliseconds(limits.receive_timeout_ms);
  std::atomic<bool> finished{false};
  std::atomic<bool> gave_up{false};
  std::thread watchdog([&] {
    while (!finished.load()) {
      if (!gave_up && std::chrono::steady_clock::now() >= overdue) gave_up = true;
      if (stop.load() || gave_up.load()) {
        const int control = iperf_get_control_socket(t);
        if (control >= 0) shutdown(control, SHUT_RDWR);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const int rc = iperf_run_client(t);
  const int run_errno = i_errno;
  finished = true;
  watchdog.join();
  const std::string error = rc < 0 ? std::string(iperf_strerror(run_errno)) : std::string();
  if (rc < 0 && run_errno == IELOGFILE) return std::unexpected(RunError{RunFailure::CaptureStart, error});
  fflush(iperf_get_test_outfile(t));

  auto text = capture->read();
  if (stop.load()) return std::unexpected(RunError{RunFailure::Test, "run cancelled"});
  if (gave_up.load()) return std::unexpected(RunError{RunFailure::Test, "the server stopped answering"});
  if (rc < 0) return std::unexpected(RunError{RunFailure::Test, error});
  if (!text) return std::unexpected(RunError{RunFailure::CaptureRead, text.error()});
  const char* json = iperf_get_test_json_output_string(t);
  auto output = read_json_result(json != nullptr ? std::string(json) : *text, settings);
  if (!output) return std::unexpected(RunError{RunFailure::Test, output.error()});
  return std::move(*output);
}

}  // namespace pal::iperf3
