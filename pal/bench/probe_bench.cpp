// probe_bench: the probes side by side with the tools people trust, on loopback, in one run.
//
//   probe_bench [N]     (N samples per pair, default 50; run as root or with CAP_NET_RAW)
//
// Pairs: ICMP round trip against `ping -c N 127.0.0.1`; TCP connect time against a bare
// non-blocking connect loop; DNS look-up time against `dig @127.0.0.1 -p P` on the same dnsmasq;
// iperf3 throughput against `iperf3 -c` on the same `iperf3 -s`. Times are the probes' own monotonic
// measurements in microseconds (the replies carry whole milliseconds). Prints each pair's medians,
// their ratio and whether the probe is within 5% or 50 µs of the reference (throughput: at least
// 0.95 of the reference client's).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames
#include "pal/src/dns/query.hpp"
#include "pal/src/icmp/interface.hpp"
#include "pal/src/iperf3/handler.hpp"
#include "pal/src/iperf3/helper_protocol.hpp"
#include "pal/src/tcp_ping/ping.hpp"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

int spawn(std::vector<std::string> argv) {
  std::fflush(stdout);  // or the child would print what is still buffered
  const int pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stop(int pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

unsigned short free_port(int type);

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port free for both UDP and TCP, as a DNS server needs.
unsigned short free_dns_port() {
  for (;;) {
    const auto port = free_port(SOCK_DGRAM);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
}

unsigned short free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void wait_tcp(unsigned short port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

template <class T>
T await(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.run();
  return std::move(*out);
}

void report(const char* what, double ours, double reference, const char* unit, bool higher_is_better) {
  const double ratio = reference > 0 ? ours / reference : 0;
  const bool ok = higher_is_better ? ratio >= 0.95 : (ours <= reference * 1.05 || ours - reference <= 50.0);
  std::printf("%-16s probe %12.1f %-8s reference %12.1f %-8s ratio %.3f  %s\n", what, ours, unit, reference, unit, ratio,
              ok ? "within target" : "OUTSIDE TARGET");
}

void bench_icmp(int n) {
  pal::icmp::PingConfig config{"127.0.0.1", static_cast<std::uint16_t>(n), 2000, 56, 10};
  auto result = await(pal::icmp::interface::ping(config));
  std::vector<double> ours;
  if (result)
    for (const auto& item : result->items)
      if (const auto* rtt = std::get_if<std::chrono::nanoseconds>(&item.result)) ours.push_back(rtt->count() / 1000.0);
  std::vector<double> ref;
  const std::string out = capture("ping -n -c " + std::to_string(n) + " -i 0.01 127.0.0.1 2>&1");
  static const std::regex time_re("time=([0-9.]+) ms");
  for (std::sregex_iterator it(out.begin(), out.end(), time_re), end; it != end; ++it) ref.push_back(std::stod((*it)[1]) * 1000);
  report("ICMP round trip", median(ours), median(ref), "us", false);
}

void bench_tcp(int n) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1024);
  const auto port = acceptor.local_endpoint().port();
  tarnwick::TcpPing::Request r;
  r.set_target_ip("127.0.0.1");
  r.set_target_port(port);
  std::vector<double> ours, ref;
  for (int i = 0; i < n; ++i) {
    r.set_num_packets(1);
    pal::tcp_ping::Timings timings;
    await(pal::tcp_ping::ping(r, &timings));
    for (auto t : timings.connect_times) ours.push_back(t.count() / 1000.0);
    // The bare loop: one non-blocking connect, waited for with poll.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port);
    const auto start = Clock::now();
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 2000);
    ref.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    close(fd);
    // Drain the backlog so it never fills.
    asio::error_code ec;
    acceptor.non_blocking(true);
    for (;;) {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) break;
    }
  }
  report("TCP connect", median(ours), median(ref), "us", false);
}

void bench_dns(int n) {
  const auto port = free_dns_port();
  const int dnsmasq = spawn({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                             "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                             "--pid-file", "--host-record=bench.probe.test,10.9.0.1", "--local=/probe.test/"});
  wait_tcp(port);
  pal::dns::ResolverOptions options;
  options.server = "127.0.0.1";
  options.port = port;
  options.attempts = 2;
  std::atomic<bool> never{false};
  std::vector<double> ours, ref;
  static const std::regex time_re("Query time: ([0-9]+) usec");
  for (int i = 0; i < n; ++i) {
    auto r = pal::dns::query::server_lookup(options, "bench.probe.test", false, never);
    if (r) ours.push_back(r->elapsed.count() / 1000.0);
    const std::string out = capture("dig -u @127.0.0.1 -p " + std::to_string(port) + " bench.probe.test A +tries=1 +time=2 2>&1");
    std::smatch m;
    if (std::regex_search(out, m, time_re)) ref.push_back(std::stod(m[1]));
  }
  stop(dnsmasq);
  report("DNS look-up", median(ours), median(ref), "us", false);
}

void bench_iperf3() {
  const auto port = free_port(SOCK_STREAM);
  const int server = spawn({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(port)});
  wait_tcp(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pal::iperf3::ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.duration = 3;
  std::atomic<bool> never{false};
  double ours = 0, ref = 0;
  if (auto out = pal::iperf3::run(settings, {}, never)) {
    tarnwick::Iperf3::Request r;
    r.set_duration(3);
    ours = static_cast<double>(pal::iperf3::build_response(out->streams, r, "").upload_speed_bps()) / 1e6;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string json = capture("iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 3 -J 2>/dev/null");
  try {
    ref = nlohmann::json::parse(json)["end"]["sum_sent"]["bits_per_second"].get<double>() / 1e6;
  } catch (const std::exception&) {
  }
  stop(server);
  report("iperf3 TCP", ours, ref, "Mbit/s", true);
}

}  // namespace

int main(int argc, char** argv) {
  // The iperf3 run uses the helper of this build, unless the environment names another.
  ::setenv(pal::iperf3::kHelperVariable, TARNWICK_IPERF3_HELPER_BUILT, 0);
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::printf("probe_bench: %d samples per pair, medians\n", n);
  bench_icmp(n);
  bench_tcp(n);
  bench_dns(n);
  bench_iperf3();
  return 0;
}
