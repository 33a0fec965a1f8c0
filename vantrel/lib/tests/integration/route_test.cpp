// Route look-up and the source address against the kernel's own tables, in a private namespace.
#include <gtest/gtest.h>

#include "vantrel/lib/src/strategies/common/route_lookup.hpp"
#include "vantrel/lib/src/strategies/common/source_address.hpp"
#include "vantrel/lib/src/vantrel_types.hpp"
#include "vantrel/lib/tests/integration/netns_fixture.hpp"

namespace vantrel::route_test {
namespace {

using strategies::common::lookup_route;

using vantrel::netns::sh;

// Gives each test two veth pairs, IPv4 and IPv6 addresses, and one route of each kind the look-up
// must tell apart, all inside the namespace the base fixture made.
class Routes : public vantrel::netns::PrivateNetwork {
 protected:
  void SetUp() override {
    PrivateNetwork::SetUp();
    // A skip in the base SetUp only ends that function. Returning here keeps the ip commands from
    // running without root or, when unshare failed, against the host's own links.
    if (IsSkipped()) return;
    sh("ip link add veth0 type veth peer name veth1 && ip link set veth0 up && ip link set veth1 up");
    sh("ip link add dummy3 type veth peer name dummy4 && ip link set dummy3 up && ip link set dummy4 up");
    sh("ip addr add 10.1.0.1/24 dev veth0 && ip addr add 10.2.0.1/24 dev dummy3");
    // nodad makes the address usable at once. An address still under duplicate address detection
    // is tentative and would not be picked as a source.
    sh("ip addr add 2001:db8:1::1/64 dev veth0 nodad");
    sh("ip route add 10.9.0.0/16 via 10.1.0.254 dev veth0");
    // Two next hops for one prefix: the kernel picks one per flow, so the multipath test accepts
    // either gateway.
    sh("ip route add 10.6.0.0/16 nexthop via 10.1.0.253 dev veth0 nexthop via 10.1.0.252 dev veth0");
    sh("ip route add 10.7.0.0/16 via 10.2.0.254 dev dummy3");
    sh("ip route add blackhole 10.8.0.0/16");
    sh("ip -6 route add 2001:db8:9::/48 via 2001:db8:1::fe dev veth0");
  }

  // Turns the result into one comparable string: the error's text, "via" and the gateway when the
  // route names one, or "on link" when it names none. The destination must parse, since parse_ip's
  // result is dereferenced unchecked.
  static std::string look_up(const std::string& destination, const std::string& interface = "veth0") {
    auto route = lookup_route(datalink::system_datalink(), *parse_ip(destination), interface);
    if (!route) return route.error().display();
    return *route ? "via " + ip_text(**route) : "on link";
  }
};

TEST_F(Routes, AnswersTheKernelsNextHopThroughTheInterface) {
  const std::string no_route = "lookup failed: RTM_GETROUTE failed with error: No route to host (os error 113)";
  struct Case {
    const char* destination;
    const char* interface;
    std::string expected;
  } cases[] = {
      {"10.9.3.4", "veth0", "via 10.1.0.254"},
      {"10.1.0.77", "veth0", "on link"},
      {"2001:db8:9::1", "veth0", "via 2001:db8:1::fe"},
      {"2001:db8:1::77", "veth0", "on link"},
      // A route through another interface, a blackhole and no route at all are refused, where a
      // plain question would call them on the link.
      {"10.7.0.1", "veth0", no_route},
      {"10.8.0.1", "veth0", no_route},
      {"203.0.113.9", "veth0", no_route},
      {"10.7.0.1", "dummy3", "via 10.2.0.254"},
      {"10.9.3.4", "eth-none", "interface not found: eth-none"},
      {"10.9.3.4", "\\Device\\NPF_veth0", "interface not found: \\Device\\NPF_veth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(look_up(c.destination, c.interface), c.expected) << c.destination << " " << c.interface;
}

TEST_F(Routes, AMultipathRouteGivesTheOneGatewayTheKernelUses) {
  auto answer = look_up("10.6.1.1");
  EXPECT_TRUE(answer == "via 10.1.0.253" || answer == "via 10.1.0.252") << answer;
  auto kernel = sh("ip -4 route get 10.6.1.1 oif veth0");
  EXPECT_NE(kernel.find(answer), std::string::npos) << kernel;
}

TEST_F(Routes, SourceAddressIsTheOneTheSystemWouldChoose) {
  auto source = [](const char* target) {
    auto a = source_address(*parse_ip(target));
    return a ? ip_text(a->ip) : a.error().display();
  };
  EXPECT_EQ(source("10.9.3.4"), "10.1.0.1");
  EXPECT_EQ(source("10.7.0.1"), "10.2.0.1");
  EXPECT_EQ(source("2001:db8:9::1"), "2001:db8:1::1");
  EXPECT_NE(source_address(*parse_ip("10.9.3.4")).value().port, 0);
  const std::string unreachable = "Programming error: Unexpected internal error: Failed to connect UDP socket";
  EXPECT_EQ(source("203.0.113.9"), unreachable);
  EXPECT_EQ(source("10.8.0.1"), unreachable);
}

}  // namespace
}  // namespace vantrel::route_test
