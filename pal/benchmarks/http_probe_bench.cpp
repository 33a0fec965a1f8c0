// The layered probe's phases side by side with `curl -w` on the same URLs of a local nginx, over
// HTTP and HTTPS, in one run: medians of each phase and their ratio. Run by hand:
//   ./build/pal/http_probe_bench [runs]
// curl's cumulative times become phases: connect = time_connect - time_namelookup,
// secure = time_appconnect - time_connect, starttransfer = time_starttransfer - time_pretransfer,
// body = time_total - time_starttransfer. The target is every phase within 5% or 50 us of curl's.
#include "pal/integration_tests/peers.hpp"
#include "pal/src/curl/layered_impl.hpp"
#include "pal/src/http/tls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) ::unsetenv(name);
  (void)pal::http::install_tls_crypto_provider(pal::http::TlsSettings{pal::testing::test_ca().ca.string()});
  pal::testing::Nginx nginx;
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"HTTP", "http://localhost:" + std::to_string(nginx.http_port()) + "/big.bin"},
      {"HTTPS", "https://localhost:" + std::to_string(nginx.https_port()) + "/big.bin"},
  };
  bool all_within = true;
  for (const auto& [label, url] : urls) {
    std::array<std::vector<double>, 5> a, b;
    for (int i = 0; i < runs; ++i) {
      const auto x = ours(url);
      const auto y = curls(url, pal::testing::test_ca().ca.string());
      for (std::size_t k = 0; k < 5; ++k) {
        a[k].push_back(x[k]);
        b[k].push_back(y[k]);
      }
    }
    fmt::print("{} {} ({} runs, medians in microseconds)\n", label, url, runs);
    fmt::print("  {:<14}{:>12}{:>12}{:>9}  {}\n", "phase", "probe", "curl", "ratio", "within 5% or 50us");
    for (std::size_t k = 0; k < 5; ++k) {
      const double ma = median(a[k]) * 1e6, mb = median(b[k]) * 1e6;
      const bool within = std::abs(ma - mb) <= 50 || std::abs(ma - mb) <= 0.05 * mb;
      all_within = all_within && within;
      fmt::print("  {:<14}{:>12.1f}{:>12.1f}{:>9.3f}  {}\n", names[k], ma, mb, mb > 0 ? ma / mb : 0.0,
                 within ? "yes" : "no");
    }
  }
  return all_within ? 0 : 2;
}
