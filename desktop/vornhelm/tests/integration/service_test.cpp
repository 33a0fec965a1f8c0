// The service through its socket, driven by a Python client (service_client.py).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

std::string run_scenario(const std::string& scenario, int& status) {
  std::string command = std::string("/usr/bin/python3 ") + TARNWICK_SOURCE_DIR +
                        "/desktop/vornhelm/tests/integration/service_client.py " + TARNWICK_BINARY_DIR +
                        "/desktop/vornhelm/vornhelm " + scenario + " 2>&1";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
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
