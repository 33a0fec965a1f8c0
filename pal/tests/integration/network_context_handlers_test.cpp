// The network-context handlers in-process on fixtures, with a loopback HTTPS stand-in for the
// public IP-information service.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "pal/tests/support/fake_platform.hpp"
#include "pal/tests/support/ip_info_server.hpp"
#include "pal/tests/support/log_capture.hpp"

namespace pal {
namespace {

using namespace pal::testing;
using rpc::service::PalService;
using rpc::service::Request;
using tarnwick::log::Level;
template <class R>
using Response = rpc::service::Response<R>;

// Each test starts from a fresh IpInfoServer and FakeMachine. SetUp points the machine's public-IP
// fetch at the server's "/good" path and trusts the server's CA. The server is declared before the
// machine, so it already exists when SetUp asks it for its URL and CA file.
class NetworkContextHandler : public ::testing::Test {
 protected:
  // Settings are changed here but take effect only when a test calls machine.install(), which
  // copies them into a new platform.
  void SetUp() override {
    // Nothing may leave the machine through a proxy of the test environment.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    // FakeMachine's default URL is a closed loopback port, so without this line every test would
    // see a fetch failure.
    machine.settings.public_ip_url = server.url("/good");
    machine.settings.extra_ca_file = server.ca_file();
    // Scripts the 802.1X query for 'eth0' to report "Enabled", which is why the Ethernet tests
    // expect wired_dot1x_auth_detected to be true.
    machine.commands[std::string(kLanProfilesPrefix) + "'eth0'"] = ProgramOutput{0, "    802.1X : Enabled\r\n", ""};
  }
  // Every call builds its own PalService through run_handler, so anything remembered between
  // calls, such as the cached IP info, must outlive the service.
  Response<tarnwick::GetNetworkContextResponse> call() {
    return run_handler([](const PalService& s) { return s.get_network_context(Request<rpc::service::Empty>{}); });
  }
  IpInfoServer server;
  FakeMachine machine;
};

TEST_F(NetworkContextHandler, ContextAndOneRequestPerGateway) {
  // The returned platform is kept so its interface listing can be swapped later without
  // reinstalling, which would start an empty cache.
  auto platform = machine.install();
  LogCapture log;
  auto first = call();
  ASSERT_TRUE(first.has_value()) << first.error().error_message();
  ASSERT_TRUE(first->has_network_context());
  const auto& c = first->network_context();
  EXPECT_EQ(c.gateway_address(), "10.0.0.1");
  ASSERT_EQ(c.dns_servers_size(), 1);
  EXPECT_EQ(c.dns_servers(0), "10.0.0.53");
  EXPECT_EQ(c.public_ip_address(), "203.0.113.7") << "the answer counts whatever its status";
  EXPECT_EQ(c.isp(), "AS64500 Example");
  EXPECT_TRUE(c.wired_dot1x_auth_detected());
  // The bytes 10..14 and 1 are the hardware address built by gateway(1). The trace comes from the
  // first call, while nothing is cached.
  EXPECT_TRUE(log.has(Level::Trace, "IP address changed from None to Some(MacAddress { bytes: [10, 11, 12, 13, 14, 1] }), "
                                    "clearing cached IP info"));

  // A second call on the same platform and gateway must not reach the server.
  ASSERT_TRUE(call().has_value());
  EXPECT_EQ(server.requests().size(), 1u) << "the same gateway is served from the cache";

  platform->interfaces = std::make_shared<FixtureInterfaceListing>(std::vector<ListingEntry>{entry(2, "eth0", kIfTypeEthernet, gateway(2))});
  auto moved = call();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->network_context().isp(), "AS64500 Example");
  EXPECT_EQ(server.requests().size(), 2u) << "another gateway asks again";

  // No connected interface: no context, nothing asked, the cached answer kept.
  platform->interfaces = std::make_shared<FixtureInterfaceListing>(std::vector<ListingEntry>{});
  // With an empty listing the handler still succeeds; it just leaves the context unset.
  auto none = call();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_network_context());
  EXPECT_EQ(server.requests().size(), 2u);
}

// Four coroutines run on one single-threaded loop and share one PalService and a 4-thread pool.
// The server must see exactly one request, so the concurrent lookups are joined rather than
// repeated.
TEST_F(NetworkContextHandler, ConcurrentCallsShareOneRequest) {
  machine.install();
  asio::io_context loop;
  asio::thread_pool pool(4);
  PalService service(pool.get_executor());
  std::vector<std::future<Response<tarnwick::GetNetworkContextResponse>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(asio::co_spawn(loop, service.get_network_context(Request<rpc::service::Empty>{}), asio::use_future));
  // run() returns only when all four coroutines have finished; join() then waits for the pool's
  // threads.
  loop.run();
  pool.join();
  for (auto& f : calls) EXPECT_EQ(f.get()->network_context().isp(), "AS64500 Example");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The interfaces are replaced before install(), because build() copies them into the platform.
TEST_F(NetworkContextHandler, WifiSkipsTheDot1xCheck) {
  machine.interfaces = {entry(3, "wlan0", kIfTypeWifi, gateway(1))};
  machine.install();
  LogCapture log;
  auto reply = call();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->network_context().wired_dot1x_auth_detected());
  // Only 'eth0' has a scripted 802.1X output. A run for 'wlan0' would find no script, so the
  // absence of this warning shows that the command was skipped.
  EXPECT_FALSE(log.has_prefix(Level::Warn, "netsh lan show profiles failed")) << "no 802.1X command runs for Wi-Fi";
}

TEST_F(NetworkContextHandler, BadAnswersLeaveTheAddressOut) {
  // Each server path is paired with the exact Error text that its answer must produce.
  const std::pair<std::string, std::string> cases[] = {
      {"/html", "Failed to convert IP info API response to JSON"},
      {"/noorg", "Failed to convert IP info API response to JSON"},
      {"/big", "Failed to fetch IP info from API"},
  };
  for (const auto& [path, message] : cases) {
    machine.settings.public_ip_url = server.url(path);
    // Reinstalling on every pass gives each case a fresh platform and an empty cache.
    machine.install();
    LogCapture log;
    auto reply = call();
    ASSERT_TRUE(reply.has_value()) << path;
    EXPECT_FALSE(reply->network_context().has_public_ip_address()) << path;
    EXPECT_FALSE(reply->network_context().has_isp()) << path;
    EXPECT_EQ(reply->network_context().gateway_address(), "10.0.0.1");
    EXPECT_TRUE(log.has(Level::Error, message)) << path;
    ASSERT_TRUE(call().has_value());
  }
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/html", "/html", "/noorg", "/noorg", "/big", "/big"}))
      << "a failed answer is not remembered";
}

// Each case must fail to yield an address while the rest of the context (DNS, here) is still
// returned. Every case must end within a bounded time.
TEST_F(NetworkContextHandler, ServiceIsReachedOnlyOverVerifiedHttpsWithinBounds) {
  struct Case {
    std::string url;
    bool trust;
  };
  // The first case keeps the server URL but drops the CA, so its certificate cannot be verified.
  const Case cases[] = {
      {server.url("/good"), false},                                              // an unknown CA
      {"http" + server.url("/good").substr(5), true},                           // plain HTTP is refused
      {"https://127.0.0.1:1/", true},                                           // nothing listens
      {server.url("/slow"), true},                                              // a silent service
  };
  // The 1500 ms timeout is what should end the "/slow" case, well inside the 25 s bound checked
  // below.
  machine.settings.public_ip_timeout = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    machine.settings.public_ip_url = c.url;
    // extra_ca_file is restored for every trusted case, because the first case reset it.
    if (!c.trust) machine.settings.extra_ca_file.reset();
    else machine.settings.extra_ca_file = server.ca_file();
    machine.install();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto reply = call();
    ASSERT_TRUE(reply.has_value()) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25)) << c.url;
    EXPECT_FALSE(reply->network_context().has_public_ip_address()) << c.url;
    EXPECT_EQ(reply->network_context().dns_servers_size(), 1) << c.url;
    EXPECT_TRUE(log.has(Level::Error, "Failed to fetch IP info from API")) << c.url;
  }
  // Only "/slow" can appear in the record, since the other cases either reach no listener or end
  // before a request path is logged.
  for (const auto& path : server.requests()) EXPECT_NE(path, "/good") << "the untrusted and plain requests never got an answer";
}

TEST_F(NetworkContextHandler, Failures) {
  // An empty DNS adapter list makes the whole handler fail with UNKNOWN instead of returning a
  // partial context.
  machine.dns = std::vector<DnsAdapter>{};
  machine.install();
  LogCapture log;
  auto dns_failed = call();
  ASSERT_FALSE(dns_failed.has_value());
  EXPECT_EQ(dns_failed.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(dns_failed.error().error_message(), "OS command program failure - Windows API Error -> No interfaces are reported as up.");
  EXPECT_TRUE(log.has(Level::Error, "Failed to get NetworkContext"));

  // 'G' is not a hex digit. machine.dns is still empty here, yet the reply is "invalid digit", so
  // the override is parsed before DNS is listed.
  machine.settings.mac_address_override = "0G:1A:2B:3C:4D:5E";
  machine.install();
  auto override_failed = call();
  ASSERT_FALSE(override_failed.has_value());
  EXPECT_EQ(override_failed.error().error_message(), "invalid digit");
  // Neither failing call got far enough to query the IP-info server.
  EXPECT_TRUE(server.requests().empty());
}

// The default FakeMachine has one 'eth0' with index 2. entry() derives its MAC 02:00:00:00:00:02
// from that index and gives it the IP 10.0.0.5.
TEST(NetworkInterfaceHandler, Replies) {
  FakeMachine m;
  m.install();
  const auto call = [] { return run_handler([](const PalService& s) { return s.get_network_interface(Request<rpc::service::Empty>{}); }); };
  auto reply = call();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->network_interface().name(), "eth0");
  EXPECT_EQ(reply->network_interface().interface_type(), "ethernet");
  EXPECT_EQ(reply->network_interface().ip_address(), "10.0.0.5");
  EXPECT_EQ(reply->network_interface().mac_address(), "02:00:00:00:00:02");

  // Only five groups are given, which yields "invalid length". This handler reports the error as
  // UNAVAILABLE, where the context handlers use UNKNOWN.
  m.settings.mac_address_override = "00:1A:2B:3C:4D";
  m.install();
  LogCapture log;
  auto failed = call();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().error_message(), "invalid length");
  EXPECT_TRUE(log.has(Level::Warn, "Error while getting connected network interface: invalid length"));

  // With no override and no interfaces, the reply succeeds but carries no interface.
  m.settings.mac_address_override.reset();
  m.interfaces.clear();
  m.install();
  auto none = call();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_network_interface());
}

// Builds one adapter object. speed and duplex are pasted in as raw JSON text, so "null" and
// "false" arrive as JSON values, not strings.
std::string adapter_json(const std::string& speed, const std::string& duplex = "true", int state = 1) {
  return R"({"Name":"eth0","InterfaceGuid":"g","DriverVersion":"1","FullDuplex":)" + duplex + R"(,"MediaConnectState":)" +
         std::to_string(state) + R"(,"TransmitLinkSpeed":)" + speed + R"(,"InterfaceType":6})";
}

TEST(EthernetContextHandler, LinkSpeedsDuplexAndCarrier) {
  const auto call = [] { return run_handler([](const PalService& s) { return s.get_ethernet_context(Request<rpc::service::Empty>{}); }); };
  FakeMachine m;
  // Every speed from 10 Mb/s to 10 Gb/s must round-trip. FullDuplex false gives "half", and
  // MediaConnectState 2 gives no carrier.
  for (std::uint64_t speed : {10000000ULL, 100000000ULL, 1000000000ULL, 2500000000ULL, 5000000000ULL, 10000000000ULL}) {
    m.commands[std::string(kGetNetAdapter)] = ProgramOutput{0, "[" + adapter_json(std::to_string(speed), "false", 2) + "]\r\n", ""};
    m.install();
    auto reply = call();
    ASSERT_TRUE(reply.has_value()) << speed;
    EXPECT_EQ(reply->ethernet_context().link_speed_bps(), speed);
    EXPECT_EQ(reply->ethernet_context().duplex_mode(), "half");
    EXPECT_FALSE(reply->ethernet_context().carrier_present());
  }
  // Without brackets the output is a single object, which must be accepted as well as a
  // one-element array.
  m.commands[std::string(kGetNetAdapter)] = ProgramOutput{0, adapter_json("1000000000"), ""};  // a lone adapter object
  m.install();
  auto lone = call();
  ASSERT_TRUE(lone.has_value());
  EXPECT_TRUE(lone->ethernet_context().carrier_present());
  EXPECT_EQ(lone->ethernet_context().duplex_mode(), "full");

  // 40 Gb/s is outside the accepted set, so the whole call fails rather than reporting the number.
  m.commands[std::string(kGetNetAdapter)] = ProgramOutput{0, "[" + adapter_json("40000000000") + "]", ""};
  m.install();
  LogCapture log;
  auto unknown = call();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(unknown.error().error_message(), "Failure to retrieve the Network Interface: Unrecognized ethernet link speed: 40000000000");
  EXPECT_TRUE(log.has(Level::Error, "Failed to get EthernetContext"));

  // A null TransmitLinkSpeed fails with a message that names the missing field.
  m.commands[std::string(kGetNetAdapter)] = ProgramOutput{0, "[" + adapter_json("null") + "]", ""};
  m.install();
  EXPECT_NE(call().error().error_message().find("(missing link speed)"), std::string::npos);

  // This adapter is named "ETH0" while the listing says "eth0". No adapter matches, so the reply
  // carries no context.
  m.commands[std::string(kGetNetAdapter)] = ProgramOutput{0, R"([{"Name":"ETH0","InterfaceGuid":"g","DriverVersion":"1",)"
                                                            R"("FullDuplex":true,"MediaConnectState":1,"InterfaceType":6}])", ""};
  m.install();
  EXPECT_FALSE(call()->has_ethernet_context()) << "names match case-sensitively";

  // commands is cleared, so any adapter query would have no scripted output.
  m.interfaces = {entry(3, "wlan0", kIfTypeWifi, gateway(1))};
  m.commands.clear();
  m.install();
  auto wifi = call();
  ASSERT_TRUE(wifi.has_value()) << "Wi-Fi is no context, not an error (and runs no adapter query)";
  EXPECT_FALSE(wifi->has_ethernet_context());
}

TEST(DhcpLeaseHandler, StatusCarriesTheLeaseError) {
  FakeMachine m;
  // With no interfaces the lease lookup fails, and its nested error text becomes the status
  // message unchanged.
  m.interfaces.clear();
  m.install();
  tarnwick::GetDhcpLeaseInfoRequest request;
  request.set_interface("anything");
  // The interface field "anything" is never matched against "eth0"; the second call uses the same
  // request and succeeds.
  auto reply = run_handler([&](const PalService& s) { return s.get_dhcp_lease_info(Request<tarnwick::GetDhcpLeaseInfoRequest>{{}, request}); });
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(reply.error().error_message(),
            "There was an error when trying to read the DHCP lease file: Windows API Error -> Windows API Error -> "
            "No connected network interface found");

  m.interfaces = {entry(2, "eth0", kIfTypeEthernet, gateway(1))};
  // Index 2 matches eth0. The reply shows the 0 and 60 as epoch seconds: 0 becomes 00:00:00 and 60
  // becomes 00:01:00.
  m.adapters_info = std::vector<AdapterInfo>{AdapterInfo{2, 1, address_field("10.0.0.1"), 0, 60}};
  m.install();
  auto ok = run_handler([&](const PalService& s) { return s.get_dhcp_lease_info(Request<tarnwick::GetDhcpLeaseInfoRequest>{{}, request}); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->dhcp_lease_info(), "DHCP Server: 10.0.0.1\nLease Obtained: 1970-01-01 00:00:00 UTC\nLease Expires: 1970-01-01 00:01:00 UTC");
}

}  // namespace
}  // namespace pal
