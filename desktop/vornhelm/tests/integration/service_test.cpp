// The service through its socket, driven by a Python client (service_client.py).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

std::string run_scenario(const std::string& scenario, int& status) {
  // Appended piece by piece: GCC 12 reports a chain of `+` on a temporary as out of bounds.
  std::string command = "/usr/bin/python3 ";
  command += TARNWICK_SOURCE_DIR;
  command += "/desktop/vornhelm/tests/integration/service_client.py ";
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

class ServiceScenario : public testing::TestWithParam<const char*> {};

TEST_P(ServiceScenario, Holds) {
  int status = 0;
  std::string out = run_scenario(GetParam(), status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Vornhelm, ServiceScenario,
                         testing::Values("handlers", "vault", "vault_paths", "refused", "connections", "settings_types", "capture"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
