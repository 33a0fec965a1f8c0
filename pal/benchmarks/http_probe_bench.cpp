// The layered probe's phases side by side with `curl -w` on the same URLs of a local nginx, over
// HTTP and HTTPS, in one run: medians of each phase and their ratio. Run by hand:
//   ./build/pal/http_probe_bench [runs]
// curl's cumulative times become phases: connect = time_connect - time_namelookup,
// secure = time_appconnect - time_connect, starttransfer = time_starttransfer - time_pretransfer,
// body = time_total - time_starttransfer. The target is every phase within 5% or 50 us of curl's
// (no more than that slower).
//
// curl answers "localhost" (and names under it) itself, without any look-up, so its DNS phase for
// that name is no look-up at all. To compare look-ups with look-ups, both also ask for a name listed
// in a hosts file of the benchmark's own and for a name only a local dnsmasq knows: the program
// enters network and mount namespaces of its own (as root) in which its hosts and resolver files are
// bound over the system's, and nginx's certificate names both names. Where that cannot be done, it
// says so, and only the localhost runs are made.
#include "pal/integration_tests/peers.hpp"
#include "pal/src/curl/layered_impl.hpp"
#include "pal/src/http/tls.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Phases = std::array<double, 5>;  // dns, connect, secure, starttransfer, body
constexpr std::array<const char*, 5> names = {"dns", "connect", "secure", "starttransfer", "body"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Phases ours(const std::string& url) {
  tarnwick::CurlRequest r;
  r.set_url(url);
  r.set_request("GET");
  std::atomic<bool> stop{false};
  auto reply = pal::curl::curl_async(r, [](std::string_view) { return std::optional<std::string>(); },
                                     pal::curl::ProbeLimits{std::nullopt, &stop});
  if (!reply) {
    fmt::print(stderr, "probe failed: {}\n", reply.error());
    std::exit(1);
  }
  return {reply->dns_time(), reply->connect_time(), reply->secure_time(), reply->starttransfer_time(),
          reply->body_time()};
}

Phases curls(const std::string& url, const std::string& ca) {
  const std::string cmd = "curl -s -o /dev/null --noproxy '*' --cacert " + ca +
                          " -w '%{time_namelookup} %{time_connect} %{time_appconnect} %{time_pretransfer} "
                          "%{time_starttransfer} %{time_total}' '" + url + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  double n = 0, c = 0, a = 0, pre = 0, st = 0, total = 0;
  if (!p || std::fscanf(p, "%lf %lf %lf %lf %lf %lf", &n, &c, &a, &pre, &st, &total) != 6) {
    fmt::print(stderr, "curl failed\n");
    std::exit(1);
  }
  ::pclose(p);
  return {n, c - n, a > 0 ? a - c : 0, st - pre, total - st};
}

constexpr const char* bench_hosts_name = "tarnwick-bench.test";     // listed in the bench's hosts file
constexpr const char* bench_dns_name = "dns.tarnwick-bench.test";   // known only to the bench's dnsmasq

// Network and mount namespaces of this process alone (curl, nginx and dnsmasq, started from here,
// share them): loopback up, a copy of /etc/hosts that also lists `bench_hosts_name` bound over
// /etc/hosts, and a resolver file naming 127.0.0.1, where dnsmasq will answer. Nothing leaves the
// namespace. Must run before any thread starts. The empty text when done, else why not.
std::string isolate_bench() {
  std::stringstream hosts;
  hosts << std::ifstream("/etc/hosts").rdbuf();
  const auto dir = pal::testing::make_temp_dir("bench-resolver");
  std::ofstream(dir / "hosts") << hosts.str() << "\n127.0.0.1 " << bench_hosts_name << "\n";
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fmt::format("no namespaces of its own: {}", std::strerror(errno));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return fmt::format("the resolver files could not be bound: {}", std::strerror(errno));
  if (std::system("ip link set lo up") != 0) return "loopback could not be brought up";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(name);
  const std::string not_isolated = isolate_bench();
  const bool isolated = not_isolated.empty();
  if (!isolated)
    fmt::print("{}: only localhost, which curl answers without a look-up, so the DNS rows compare our "
               "look-up with none\n", not_isolated);
  const auto ca = isolated ? pal::testing::make_named_test_ca("bench-ca", {bench_hosts_name, bench_dns_name})
                           : pal::testing::test_ca();
  (void)pal::http::install_tls_crypto_provider(pal::http::TlsSettings{ca.ca.string()});
  std::unique_ptr<pal::testing::PeerProcess> dnsmasq;
  if (isolated) {
    dnsmasq = std::make_unique<pal::testing::PeerProcess>(
        std::vector<std::string>{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53", "--pid-file",
                                 "--user=root", fmt::format("--host-record={},127.0.0.1", bench_dns_name),
                                 "--local=/tarnwick-bench.test/"},
        false);
    pal::testing::wait_listening(53);
  }
  pal::testing::Nginx nginx(ca);
  std::vector<std::pair<std::string, std::string>> urls;
  for (const char* host : {bench_hosts_name, bench_dns_name}) {
    if (!isolated) break;
    urls.emplace_back("HTTP", fmt::format("http://{}:{}/big.bin", host, nginx.http_port()));
    urls.emplace_back("HTTPS", fmt::format("https://{}:{}/big.bin", host, nginx.https_port()));
  }
  // The localhost runs show the DNS phase against curl's answer without a look-up.
  urls.emplace_back("HTTP", fmt::format("http://localhost:{}/big.bin", nginx.http_port()));
  urls.emplace_back("HTTPS", fmt::format("https://localhost:{}/big.bin", nginx.https_port()));
  bool all_within = true;
  for (const auto& [label, url] : urls) {
    std::array<std::vector<double>, 5> a, b;
    for (int i = 0; i < runs; ++i) {
      const auto x = ours(url);
      const auto y = curls(url, ca.ca.string());
      for (std::size_t k = 0; k < 5; ++k) {
        a[k].push_back(x[k]);
        b[k].push_back(y[k]);
      }
    }
    fmt::print("{} {} ({} runs, medians in microseconds)\n", label, url, runs);
    fmt::print("  {:<14}{:>12}{:>12}{:>9}  {}\n", "phase", "probe", "curl", "ratio", "within 5% or 50us");
    for (std::size_t k = 0; k < 5; ++k) {
      const double ma = median(a[k]) * 1e6, mb = median(b[k]) * 1e6;
      const bool within = ma - mb <= 50 || ma - mb <= 0.05 * mb;
      all_within = all_within && within;
      fmt::print("  {:<14}{:>12.1f}{:>12.1f}{:>9.3f}  {}\n", names[k], ma, mb, mb > 0 ? ma / mb : 0.0,
                 within ? "yes" : "no");
    }
  }
  return all_within ? 0 : 2;
}
