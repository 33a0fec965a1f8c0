// Process-wide set-up of the probe tests: the machine's proxy variables never reach a test, and
// the TLS provider is installed once with the test CA as the extra CA file.
#include "pal/integration_tests/peers.hpp"
#include "pal/src/http/tls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class ProbeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    auto installed = pal::http::install_tls_crypto_provider(
        pal::http::TlsSettings{pal::testing::test_ca().ca.string()});
    ASSERT_TRUE(installed) << installed.error();
  }
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new ProbeEnvironment);

}  // namespace
