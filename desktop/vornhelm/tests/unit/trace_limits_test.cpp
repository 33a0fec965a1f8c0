// The service's limits on one trace: checked before the trace library is asked anything.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/vornhelm/src/handlers/handlers.hpp"
#include "desktop/vornhelm/src/models/vantrel_json.hpp"
#include "desktop/vornhelm/src/server/server_settings.hpp"

namespace vornhelm::handlers {
namespace {

vantrel::VantrelConfig config(std::uint32_t nqueries, std::uint8_t max_ttl, vantrel::Duration timeout) {
  // The socket strategy is refused by the library at once, so that no case here reaches the network.
  return {nqueries, max_ttl, timeout, vantrel::VantrelStrategy::Socket, std::string("eth9")};
}

TEST(TraceLimits, RefusesTooLargeOrTooLongTracesBeforeTheTraceStarts) {
  const auto target = *vantrel::parse_ip("192.0.2.1");
  const std::string unsupported = "Operational error: Strategy Socket is not supported on windows";
  struct Case {
    TraceLimits limits;
    vantrel::VantrelConfig config;
    std::string expected;
  } cases[] = {
      {{}, config(32, 32, {30, 0}), unsupported},
      {{}, config(33, 32, {1, 0}), "Operational error: Trace too large: 1056 probes asked (nqueries \u00d7 max_ttl), at most 1024"},
      // Counted in 64 bits: no wrap makes a huge trace look small.
      {{}, config(4294967295u, 255, {1, 0}),
       "Operational error: Trace too large: 1095216660225 probes asked (nqueries \u00d7 max_ttl), at most 1024"},
      {{}, config(1, 1, {30, 1}), "Operational error: Trace time-out too long: 30.000000001 s asked, at most 30 s"},
      {{}, config(1, 1, {31, 500000000}), "Operational error: Trace time-out too long: 31.5 s asked, at most 30 s"},
      // The size is looked at first.
      {{}, config(2000, 1, {99, 0}), "Operational error: Trace too large: 2000 probes asked (nqueries \u00d7 max_ttl), at most 1024"},
      {{4, 1}, config(1, 4, {1, 0}), unsupported},
      {{4, 1}, config(1, 5, {1, 0}), "Operational error: Trace too large: 5 probes asked (nqueries \u00d7 max_ttl), at most 4"},
      {{4, 1}, config(1, 1, {2, 0}), "Operational error: Trace time-out too long: 2 s asked, at most 1 s"},
  };
  for (const auto& c : cases) {
    AfterReply after_reply;
    auto result = run_vantrel(c.limits, target, vantrel::VantrelProtocol::Icmp, std::nullopt, std::nullopt, c.config, after_reply);
    ASSERT_FALSE(result.has_value()) << c.expected;
    EXPECT_EQ(result.error().display(), c.expected);
  }
}

TEST(TraceLimits, AreServiceSettings) {
  ::unsetenv("TARNWICK_VANTREL_MAX_PROBES");
  ::unsetenv("TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS");
  auto defaults = server::ServerSettings::from_environment();
  EXPECT_EQ(defaults.vantrel_max_probes, 1024u);
  EXPECT_EQ(defaults.vantrel_max_timeout_seconds, 30u);
  ::setenv("TARNWICK_VANTREL_MAX_PROBES", "8160", 1);
  ::setenv("TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS", "120", 1);
  auto raised = server::ServerSettings::from_environment();
  EXPECT_EQ(raised.vantrel_max_probes, 8160u);
  EXPECT_EQ(raised.vantrel_max_timeout_seconds, 120u);
  // A value that is no whole number leaves the default.
  ::setenv("TARNWICK_VANTREL_MAX_PROBES", "-1", 1);
  ::setenv("TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS", "1.5", 1);
  auto kept = server::ServerSettings::from_environment();
  EXPECT_EQ(kept.vantrel_max_probes, 1024u);
  EXPECT_EQ(kept.vantrel_max_timeout_seconds, 30u);
  ::unsetenv("TARNWICK_VANTREL_MAX_PROBES");
  ::unsetenv("TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS");
}

}  // namespace
}  // namespace vornhelm::handlers
