// The layered probe's phases side by side with `curl -w` on the same URLs of a local nginx, over
// HTTP and HTTPS, in one run: medians of each phase and their ratio. Run by hand:
//   ./build/pal/http_probe_bench [runs]
// curl's cumulative times become phases: connect = time_connect - time_namelookup,
// secure = time_appconnect - time_connect, starttransfer = time_starttransfer - time_pretransfer,
// body = time_total - time_starttransfer. The target is every phase within 5% or 50 us of curl's
// (no more than that slower).
//
// The TLS phase of the probe has a pair of its own: beside the probe in this process stand the probe
// in the desktop program's local RPC server (`local_rpc_serve`, reached over its `Curl` call, as a
// script reaches it) and `tls_minimal_client`, libcurl with the probe's options and none of our code,
// kept running so that its transfers are warm as the probe's are. All three use the same server, the
// same trusted certificates (the system's roots and the test CA) and take turns in every round, so
// a difference between the probe's process and libcurl alone shows as a difference of their medians.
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

#include "rpc/src/messages.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <openssl/x509.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

// A child with its standard input and output on pipes, ended when the handle goes: its input is
// closed (both children end at the end of their input), then it is waited for.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (drain_.joinable()) drain_.join();
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("child gone");
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // From now on its output is read and dropped, so that it never blocks on a full pipe.
  void drain() {
    drain_ = std::thread([fd = out_] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread drain_;
};

// libcurl alone: one transfer of each URL written to it, its TLS phase in seconds back.
class LibcurlAlone {
 public:
  explicit LibcurlAlone(const std::string& ca) : child_({TARNWICK_TLS_MINIMAL_CLIENT, ca}, {}) {}
  double secure(const std::string& url) {
    child_.write_line(url);
    const auto line = child_.read_line();
    if (line.empty() || line.starts_with("error")) {
      fmt::print(stderr, "tls_minimal_client failed: {}\n", line);
      std::exit(1);
    }
    return std::stod(line);
  }

 private:
  Child child_;
};

#ifdef TARNWICK_LOCAL_RPC_SERVE
// The probe in the desktop program's local RPC server: `local_rpc_serve` started with a token of
// the bench's own; `Curl` calls over loopback. It trusts `bundle` (the system's roots and the test CA)
// through OpenSSL's own store.
class ServerProbe {
 public:
  ServerProbe(const std::filesystem::path& dir, const std::string& bundle)
      : token_(std::string(64, 'b')),
        child_(make_child(dir, bundle, token_)) {
    const auto line = child_.read_line();
    if (!line.starts_with("PORT ")) {
      fmt::print(stderr, "local_rpc_serve did not start: {}\n", line);
      std::exit(1);
    }
    child_.drain();
    stub_ = tarnwick::Pal::NewStub(
        grpc::CreateChannel("127.0.0.1:" + line.substr(5), grpc::InsecureChannelCredentials()));
  }
  double secure(const std::string& url) {
    tarnwick::CurlRequest request;
    request.set_url(url);
    request.set_request("GET");
    request.set_max_time(30);
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token_);
    tarnwick::CurlResponse reply;
    if (const auto status = stub_->Curl(&context, request, &reply); !status.ok()) {
      fmt::print(stderr, "Curl in local_rpc_serve failed: {}\n", status.error_message());
      std::exit(1);
    }
    return reply.secure_time();
  }

 private:
  static Child make_child(const std::filesystem::path& dir, const std::string& bundle, const std::string& token) {
    std::ofstream(dir / "token") << token;
    return Child({TARNWICK_LOCAL_RPC_SERVE, "--token-file", (dir / "token").string()},
                 {"SSL_CERT_FILE=" + bundle, "TARNWICK_VORNHELM_SOCKET=" + (dir / "no-service.sock").string()});
  }
  std::string token_;
  Child child_;
  std::unique_ptr<tarnwick::Pal::Stub> stub_;
};
#endif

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
  // The TLS pair: every process trusts the same certificates, the system's roots and the test CA.
  const auto pair_dir = pal::testing::make_temp_dir("bench-tls-pair");
  const std::string bundle = (pair_dir / "roots-and-test-ca.pem").string();
  {
    std::ofstream out(bundle);
    out << std::ifstream(X509_get_default_cert_file()).rdbuf() << "\n" << std::ifstream(ca.ca).rdbuf();
  }
  LibcurlAlone alone(ca.ca.string());
#ifdef TARNWICK_LOCAL_RPC_SERVE
  ServerProbe server(pair_dir, bundle);
#endif
  bool all_within = true;
  for (const auto& [label, url] : urls) {
    std::array<std::vector<double>, 5> a, b;
    std::vector<double> in_server, libcurl_alone;
    const bool https = label == "HTTPS";
    if (https) {  // their first transfers set up what every later one finds ready, as the probe's did
      (void)alone.secure(url);
#ifdef TARNWICK_LOCAL_RPC_SERVE
      (void)server.secure(url);
#endif
    }
    for (int i = 0; i < runs; ++i) {
      const auto x = ours(url);
      const auto y = curls(url, ca.ca.string());
      for (std::size_t k = 0; k < 5; ++k) {
        a[k].push_back(x[k]);
        b[k].push_back(y[k]);
      }
      if (!https) continue;
#ifdef TARNWICK_LOCAL_RPC_SERVE
      in_server.push_back(server.secure(url));
#endif
      libcurl_alone.push_back(alone.secure(url));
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
    if (!https) continue;
    // The TLS phase beside libcurl alone, same server, same rounds.
    const double base = median(libcurl_alone) * 1e6;
    fmt::print("  TLS phase beside libcurl alone (tls_minimal_client, the probe's options)\n");
    fmt::print("  {:<30}{:>12}{:>9}  {}\n", "secure", "median", "ratio", "within 5% or 50us");
    auto row = [&](const char* who, const std::vector<double>& v) {
      const double m = median(v) * 1e6;
      const bool within = m - base <= 50 || m - base <= 0.05 * base;
      all_within = all_within && within;
      fmt::print("  {:<30}{:>12.1f}{:>9.3f}  {}\n", who, m, base > 0 ? m / base : 0.0, within ? "yes" : "no");
    };
    row("probe, this process", a[2]);
#ifdef TARNWICK_LOCAL_RPC_SERVE
    row("probe, local_rpc_serve", in_server);
#else
    fmt::print("  {:<30}{:>12}  (not built)\n", "probe, local_rpc_serve", "-");
#endif
    fmt::print("  {:<30}{:>12.1f}\n", "libcurl alone", base);
  }
  return all_within ? 0 : 2;
}
