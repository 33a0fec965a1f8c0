// The service through its socket, driven by a Python client (service_client.py), and whole path
// traces through it on a chain of routers in network namespaces (trace_scenarios.py), and the packaged
// unit with the service under its restrictions (unit_scenarios.py).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

std::string run_scenario(const char* script, const std::string& scenario, int& status) {
  // Appended piece by piece: GCC 12 reports a chain of `+` on a temporary as out of bounds.
  std::string command = "/usr/bin/python3 ";
  command += TARNWICK_SOURCE_DIR;
  command += "/desktop/vornhelm/tests/integration/";
  command += script;
  command += " ";
  command += TARNWICK_BINARY_DIR;
  command += "/desktop/vornhelm/vornhelm ";
  command += scenario;
  command += " 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return "could not start the Python client";
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

void expect_holds(const char* script, const char* scenario) {
  int status = 0;
  std::string out = run_scenario(script, scenario, status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
}

class ServiceScenario : public testing::TestWithParam<const char*> {};
TEST_P(ServiceScenario, Holds) { expect_holds("service_client.py", GetParam()); }

// Each on a chain of its own: h (the service) - r1 - r2 (silent) - r3 (rate-limiting) - r4 - t.
class TraceScenario : public testing::TestWithParam<const char*> {};
TEST_P(TraceScenario, Holds) { expect_holds("trace_scenarios.py", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Vornhelm, ServiceScenario,
                         testing::Values("handlers", "vault", "vault_paths", "refused", "connections", "socket_taken", "settings_types",
                                         "settings_links", "capture", "capture_flood", "member", "other_account", "own_account", "socket_group", "root_folders",
                                         "swapped_folders", "mapped_code", "real_program", "impostor", "traced", "escaped",
                                         "exec_race"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Vantrel, TraceScenario,
                         testing::Values("icmp", "udp", "tcp", "direct", "rate_limit", "largest", "errors", "without_raw", "caps",
                                         "flood", "echo_flood"),
                         [](const auto& info) { return std::string(info.param); });

// The packaged unit: systemd's checks of it, and every request kind served under its restrictions.
class UnitScenario : public testing::TestWithParam<const char*> {};
TEST_P(UnitScenario, Holds) { expect_holds("unit_scenarios.py", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Unit, UnitScenario, testing::Values("verify", "security", "confined", "systemd_run"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
