// qev_zeruz_iperf3: one iperf3 client run, in a process of its own. libiperf reads the server's
// results whole and parses them without a bound; here what that costs is bounded by the limits the
// program set on this process, and ends with it.
//
// Reads the run's settings from standard input (pal/src/iperf3/helper_protocol.hpp), runs the
// client, and writes the outcome to standard output. libiperf prints some warnings to standard
// output itself, so the outcome goes to a copy of that descriptor and libiperf's own to /dev/null.
#include "pal/src/iperf3/helper_protocol.hpp"
#include "pal/src/iperf3/output_capture.hpp"
#include "pal/src/iperf3/report.hpp"

#include <fcntl.h>
#include <iperf_api.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

using namespace pal::iperf3;

constexpr std::uint64_t kDefaultUdpRate = 1'000'000;  // bits per second, the reference client's own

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

RunOutcome run_client(const HelperRequest& request) {
  const ClientSettings& settings = request.settings;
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
  if (settings.duration) iperf_set_test_duration(t, static_cast<int>(*settings.duration));
  if (settings.parallel_streams) iperf_set_test_num_streams(t, static_cast<int>(*settings.parallel_streams));
  if (settings.window_bytes) iperf_set_test_socket_bufsize(t, *settings.window_bytes);
  iperf_set_test_connect_timeout(t, request.connect_timeout_ms);
  iperf_set_test_json_output(t, 1);
  // The client opens the log file named here itself when its run starts, replacing whatever
  // stream the test held; opening it beforehand as well would leave that first stream, and its
  // descriptor, behind after every run.
  iperf_set_test_logfile(t, request.capture_path.c_str());

  const int rc = iperf_run_client(t);
  const int run_errno = i_errno;
  const std::string error = rc < 0 ? std::string(iperf_strerror(run_errno)) : std::string();
  if (rc < 0 && run_errno == IELOGFILE) return std::unexpected(RunError{RunFailure::CaptureStart, error});
  fflush(iperf_get_test_outfile(t));

  auto text = read_capture(request.capture_path);
  if (rc < 0) return std::unexpected(RunError{RunFailure::Test, error});
  if (!text) return std::unexpected(RunError{RunFailure::CaptureRead, text.error()});
  const char* json = iperf_get_test_json_output_string(t);
  auto output = read_json_result(json != nullptr ? std::string(json) : *text, settings);
  if (!output) return std::unexpected(RunError{RunFailure::Test, output.error()});
  return std::move(*output);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  // libiperf writes to sockets that a server may close at any time.
  std::signal(SIGPIPE, SIG_IGN);
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  const int outcome_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (outcome_fd < 0 || null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) return 3;
  ::close(null);

  const auto request = decode_request(input);
  const RunOutcome outcome =
      request ? run_client(*request) : RunOutcome(std::unexpect, RunError{RunFailure::Test, request.error()});
  return write_all(outcome_fd, encode_outcome(outcome)) ? 0 : 4;
}
