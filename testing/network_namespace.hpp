// A test that must run in a network namespace of its own runs its program again inside one: this
// side makes the namespace (a name unique to this process), gives it a resolver file and optional
// nftables rules, runs the program filtered to one test with a marker variable set, and removes
// everything again on every path. `ip netns exec` mounts the namespace's resolver file over
// /etc/resolv.conf for the inner run.
#pragma once

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::testing {

inline int run_command_line(const std::string& command, std::string* output = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  std::string out;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (output) *output = std::move(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct NamespaceSetUp {
  std::string prefix;             // the namespace is named prefix-PID
  std::string inside_variable;    // set (to 1) for the inner run
  std::string gtest_filter;       // the test the inner run runs
  std::string resolv_conf = "nameserver 127.0.0.1\n";
  std::string nft_rules;          // an nftables rule set loaded inside; none when empty
};

struct NamespaceRun {
  bool ready = false;  // false: the namespace could not be made; `output` says why
  int status = -1;     // the inner run's exit status
  std::string output;
};

inline NamespaceRun run_in_network_namespace(const NamespaceSetUp& set_up) {
  NamespaceRun run;
  const std::string ns = set_up.prefix + "-" + std::to_string(::getpid());
  if (run_command_line(fmt::format("ip netns add {}", ns), &run.output) != 0) return run;
  const std::filesystem::path etc = std::filesystem::path("/etc/netns") / ns;
  std::filesystem::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << set_up.resolv_conf;
  // Beside, not inside, the namespace's /etc folder: `ip netns exec` mounts each file of that over /etc.
  const auto rules = std::filesystem::temp_directory_path() / (ns + ".nft");
  if (!set_up.nft_rules.empty()) std::ofstream(rules) << set_up.nft_rules;
  run.ready = run_command_line(fmt::format("ip -n {} link set lo up", ns), &run.output) == 0 &&
              (set_up.nft_rules.empty() ||
               run_command_line(fmt::format("ip netns exec {} nft -f {}", ns, rules.string()), &run.output) == 0);
  if (run.ready) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    run.status = run_command_line(fmt::format("ip netns exec {} env {}=1 {} --gtest_filter={}", ns,
                                              set_up.inside_variable, self, set_up.gtest_filter),
                                  &run.output);
  }
  run_command_line(fmt::format("ip netns del {}", ns));
  std::filesystem::remove_all(etc);
  std::filesystem::remove(rules);
  return run;
}

// Inside the namespace: a DNS server on 127.0.0.1:53 that reads nothing and answers nothing (the
// resolver's queries are neither refused nor answered). -1 when the port cannot be bound.
inline int bind_silent_dns_server() {
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (silent >= 0) ::close(silent);
    return -1;
  }
  return silent;
}

}  // namespace tarnwick::testing
