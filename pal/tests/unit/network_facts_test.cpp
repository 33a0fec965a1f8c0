// DNS servers, the 802.1X line test and the adapter records of the wired link.
#include <gtest/gtest.h>

#include "pal/src/ethernet_context/ethernet_context.hpp"
#include "pal/src/network_context/dot1x.hpp"
#include "pal/src/windows_wrappers/command_runner/linux_powershell_host.hpp"
#include "pal/tests/support/fake_platform.hpp"
#include "pal/tests/support/log_capture.hpp"

namespace pal {
namespace {

using namespace pal::testing;
using ethernet_context::read_net_adapters;

// The v6 helper builds a 16-byte AF_INET6 address of 0x20 bytes, and only its family matters to
// these tests.
DnsServerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {kAfInet, {a, b, c, d}}; }
DnsServerAddress v6() { return {kAfInet6, std::vector<std::uint8_t>(16, 0x20)}; }

std::vector<std::string> servers(const std::vector<Ipv4Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(DnsServers, FirstUpAdapterWithIpv4Servers) {
  const std::vector<DnsAdapter> adapters = {
      {"down", 2, {v4(9, 9, 9, 9)}},
      {"v6 only", kIfOperStatusUp, {v6()}},
      {"first", kIfOperStatusUp, {std::nullopt, v4(10, 0, 0, 1), v6(), v4(10, 0, 0, 1)}},
      {"second", kIfOperStatusUp, {v4(8, 8, 8, 8)}}};
  auto result = get_dns_servers(FixtureDnsSource(adapters));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(servers(*result), (std::vector<std::string>{"10.0.0.1", "10.0.0.1"}));
}

// A listing failure without a resize gives the short message. When a buffer size is reported, the
// message names it. If no adapter is up the call fails, even when a down adapter holds IPv4
// servers.
TEST(DnsServers, FailuresAndIpv6Only) {
  EXPECT_EQ(get_dns_servers(FixtureDnsSource(std::unexpected(DnsListingFailure{232, std::nullopt}))).error(),
            "GetAdaptersAddresses failed with error code: 232");
  EXPECT_EQ(get_dns_servers(FixtureDnsSource(std::unexpected(DnsListingFailure{111, 16384}))).error(),
            "GetAdaptersAddresses failed after resizing buffer to 16384 with error code: 111");
  EXPECT_EQ(get_dns_servers(FixtureDnsSource(std::vector<DnsAdapter>{{"down", 2, {v4(1, 1, 1, 1)}}})).error(),
            "No interfaces are reported as up.");
  // Resolvers of IPv6 only: an empty list and a warning, not a failure.
  LogCapture log;
  auto v6_only = get_dns_servers(FixtureDnsSource(std::vector<DnsAdapter>{{"v6", kIfOperStatusUp, {v6()}}}));
  ASSERT_TRUE(v6_only.has_value());
  EXPECT_TRUE(v6_only->empty());
  EXPECT_TRUE(log.has(tarnwick::log::Level::Warn, "Only IPv6 DNS servers are configured; reporting no IPv4 DNS servers"));
  // The skipped entry's family is logged as a number, and kAfInet6 prints as 23.
  EXPECT_TRUE(log.has(tarnwick::log::Level::Debug, "Address family of adapter dns server was not AF_INET but 23"));
}

TEST(DnsServers, ResolverConfiguration) {
  TempTree tree;
  const auto conf = tree.write("resolv.conf", "# stub\nnameserver 127.0.0.53\noptions edns0\n");
  const auto upstream = tree.write("upstream.conf", "nameserver 192.0.2.1\nnameserver fe80::1%eth0\nnameserver 192.0.2.2\n");
  EXPECT_EQ(servers(get_dns_servers(ResolvConfDnsSource(conf, upstream)).value()), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  const auto direct = tree.write("direct.conf", "nameserver 10.1.1.1\n");
  EXPECT_EQ(servers(get_dns_servers(ResolvConfDnsSource(direct, upstream)).value()), (std::vector<std::string>{"10.1.1.1"}));
  // A missing configuration file gives the same error as a listing in which no adapter is up.
  EXPECT_EQ(get_dns_servers(ResolvConfDnsSource((tree.root() / "none").string(), upstream)).error(), "No interfaces are reported as up.");
}

TEST(Dot1x, LineTest) {
  const std::pair<const char*, bool> cases[] = {
      {"Profile\r\n    802.1X                    : Enabled\r\n", true},
      {"802.1x : ENABLED", true},
      {"802.1X : Disabled\n", false},
      {"802.1X :\nEnabled\n", false},
      {"Enabled on this port: 802.1X", true},
      {"", false},
      {"802.1X AUTHENTICATION İS ENABLED", true},
  };
  for (auto [output, expected] : cases) EXPECT_EQ(network_context::lan_profiles_show_8021x_enabled(output), expected) << output;
}

TEST(Dot1x, CommandKeepsTheNameLiteralAndFailureIsNo) {
  const std::string name = "Ethernet 'x' $y";
  // The name is put inside single quotes and each quote within it is doubled. "$y" stays literal
  // inside the single quotes, so the fixture answers only this exact command string.
  const std::string command = std::string(kLanProfilesPrefix) + "'Ethernet ''x'' $y'";
  FixturePowerShellHost host({{command, ProgramOutput{0, "802.1X : Enabled\n", ""}}});
  network_interface::NetworkInterface interface;
  interface.friendly_name = name;
  EXPECT_TRUE(network_context::is_8021x_enabled(host, interface));
  LogCapture log;
  interface.friendly_name = "other";
  // For a name the fixture has no answer for, the command fails. is_8021x_enabled logs a warning
  // and returns false instead of passing the error on.
  EXPECT_FALSE(network_context::is_8021x_enabled(host, interface));
  EXPECT_TRUE(log.has_prefix(tarnwick::log::Level::Warn, "netsh lan show profiles failed for interface other: OS command program failure - "));
}

// "Extra" is a field the reader does not know, and it must be ignored rather than refused.
constexpr const char* kAdapter = R"({"Name":"eth0","InterfaceGuid":"{G}","DriverVersion":"1.2","FullDuplex":true,
  "MediaConnectState":1,"TransmitLinkSpeed":2500000000,"InterfaceType":6,"Extra":{"x":[1]}})";

TEST(NetAdapters, Reader) {
  auto list = read_net_adapters(std::string("[") + kAdapter + "]");
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].transmit_link_speed, 2500000000u);
  // A lone object, as the query writes it for a machine with one adapter.
  auto lone = read_net_adapters(kAdapter);
  // The reader accepts either an array or one bare object, and both give equal lists.
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(*lone, *list);

  // Each error names the fault together with the line and the 1-based column where reading
  // stopped. A null DriverVersion, a MediaConnectState code of 3, a missing FullDuplex, a repeated
  // key and text after the closing bracket are each refused.
  const std::pair<std::string, std::string> failures[] = {
      {R"([{"Name":"a","InterfaceGuid":"g","DriverVersion":null,"FullDuplex":true,"MediaConnectState":1,"InterfaceType":6}])",
       "invalid type: null, expected a string at line 1 column 53"},
      {R"([{"Name":"a","InterfaceGuid":"g","DriverVersion":"","FullDuplex":true,"MediaConnectState":3,"InterfaceType":6}])",
       "invalid enum code: 3 at line 1 column 91"},
      {R"([{"Name":"a","InterfaceGuid":"g","DriverVersion":"","MediaConnectState":1,"InterfaceType":6}])",
       "missing field `FullDuplex` at line 1 column 92"},
      {R"([{"Name":"a","Name":"b"}])", "duplicate field `Name` at line 1 column 19"},
      {"[] x", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, message] : failures) {
    auto r = read_net_adapters(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

TEST(NetAdapters, EthernetContextFromAdapter) {
  ethernet_context::NetAdapterWrapper a{"{G}", "1.2", "eth0", ethernet_context::DuplexMode::Full,
                                        ethernet_context::MediaConnectState::Disconnected, 100000000, 6};
  auto context = ethernet_context::from_net_adapter(a);
  ASSERT_TRUE(context.has_value());
  // Connection state does not stop the context from being built. Disconnected simply sets
  // carrier_present to false.
  EXPECT_FALSE(context->carrier_present) << "a wired adapter without link still has a context";
  const auto message = ethernet_context::ethernet_context_to_rpc(*context);
  // In the RPC form the duplex mode is lower case and the speed passes through unchanged.
  EXPECT_EQ(message.duplex_mode(), "full");
  EXPECT_EQ(message.link_speed_bps(), 100000000u);

  a.transmit_link_speed = 40000000000ULL;
  // A speed of 40000000000 is not among the recognised ones, while 100000000 is.
  EXPECT_EQ(ethernet_context::from_net_adapter(a).error().message(),
            "Failure to retrieve the Network Interface: Unrecognized ethernet link speed: 40000000000");
  a.transmit_link_speed.reset();
  // A missing speed puts a debug dump of the whole wrapper into the message. Optional fields show
  // as Some(...) or None.
  EXPECT_EQ(ethernet_context::from_net_adapter(a).error().message(),
            "Failure to retrieve the Network Interface: Cannot create ethernet context from NetAdapter (missing link speed): "
            "NetAdapterWrapper {\n    interface_guid: \"{G}\",\n    driver_version: \"1.2\",\n    interface_friendly_name: \"eth0\",\n"
            "    duplex_mode: Some(Full),\n    carrier_present: Disconnected,\n    transmit_link_speed: None,\n    interface_type: 6,\n}");
  a.duplex_mode.reset();
  // With both duplex and speed missing, only the duplex is reported, so the duplex check comes
  // first.
  EXPECT_NE(ethernet_context::from_net_adapter(a).error().message().find("(missing duplex mode): NetAdapterWrapper {"), std::string::npos);
  a.interface_type = 71;
  // Type 71 is refused while 6 is accepted, and this check runs ahead of the checks for missing
  // fields.
  EXPECT_NE(ethernet_context::from_net_adapter(a).error().message().find("Invalid interface type to create EthernetContext: "), std::string::npos);
}

// Each directory under sys/class/net becomes one adapter, except lo. The speed file is in Mbit/s
// and is scaled to bit/s, so 1000 becomes 1000000000. A carrier of 1 means Connected. wlan0 has
// the same type file as eth0, but its wireless subdirectory makes its InterfaceType 71 instead of
// 6.
TEST(NetAdapters, LinuxAnswerFromSysfs) {
  FakeMachine m;
  m.tree.write("sys/class/net/eth0/type", "1\n");
  m.tree.write("sys/class/net/eth0/carrier", "1\n");
  m.tree.write("sys/class/net/eth0/operstate", "up\n");
  m.tree.write("sys/class/net/eth0/duplex", "half\n");
  m.tree.write("sys/class/net/eth0/speed", "1000\n");
  m.tree.write("sys/class/net/eth0/device/driver/module/version", "5.1-k\n");
  m.tree.write("sys/class/net/wlan0/ifindex", "3\n");
  m.tree.write("sys/class/net/wlan0/type", "1\n");
  m.tree.write("sys/class/net/wlan0/wireless/.keep", "");
  m.tree.write("sys/class/net/wlan0/operstate", "down\n");
  m.tree.write("sys/class/net/lo/ifindex", "1\n");
  m.tree.write("sys/class/net/lo/type", "772\n");
  LinuxPowerShellHost host(m.settings);
  auto adapters = read_net_adapters(run_command(host, kGetNetAdapter).value());
  ASSERT_TRUE(adapters.has_value()) << adapters.error().to_string();
  ASSERT_EQ(adapters->size(), 2u) << "loopback is not an adapter";
  const auto& eth = (*adapters)[0];
  EXPECT_EQ(eth.interface_friendly_name, "eth0");
  EXPECT_EQ(eth.driver_version, "5.1-k");
  EXPECT_EQ(eth.duplex_mode, ethernet_context::DuplexMode::Half);
  EXPECT_EQ(eth.transmit_link_speed, 1000000000u);
  EXPECT_EQ(eth.carrier_present, ethernet_context::MediaConnectState::Connected);
  EXPECT_EQ(eth.interface_type, 6u);
  const auto& wlan = (*adapters)[1];
  EXPECT_EQ(wlan.driver_version, "") << "a missing driver version is empty, never null";
  EXPECT_EQ(wlan.transmit_link_speed, std::nullopt) << "a link that is down has no speed";
  EXPECT_EQ(wlan.carrier_present, ethernet_context::MediaConnectState::Disconnected);
  EXPECT_EQ(wlan.interface_type, 71u);
}

}  // namespace
}  // namespace pal
