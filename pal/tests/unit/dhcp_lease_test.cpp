// The DHCP lease text, its field parsers and the Linux lease sources.
#include <gtest/gtest.h>

#include "pal/src/dhcp/dhcp_lease.hpp"
#include "pal/src/dhcp/linux_lease_source.hpp"
#include "pal/tests/support/fake_platform.hpp"

namespace pal::dhcp {
namespace {

using namespace pal::testing;

// Epoch seconds are rendered as UTC. Negative values fall before 1970, and a year past 9999 gets a
// sign and five digits. Year −1 shows as "-0001". The int64 maximum cannot be rendered, which
// gives nullopt.
TEST(DhcpLease, DateTexts) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1700000000, "2023-11-14 22:13:20 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {253402300800, "+10000-01-01 00:00:00 UTC"},
      {-62198755200, "-0001-01-01 00:00:00 UTC"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(format_utc(seconds), std::optional<std::string>(text)) << seconds;
  EXPECT_EQ(format_utc(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(DhcpLease, ServerAddressField) {
  // address_field fills the 16-byte field that the parser reads.
  EXPECT_EQ(parse_ipv4_address_field(address_field("10.0.0.1")).value().to_string(), "10.0.0.1");
  std::array<std::uint8_t, 16> gaps = address_field("1.2");
  gaps[5] = '.';
  gaps[6] = '3';
  gaps[8] = '.';
  gaps[9] = '4';
  // Zero bytes are dropped wherever they occur, so the digits around the gaps join up into one
  // address.
  EXPECT_EQ(parse_ipv4_address_field(gaps).value().to_string(), "1.2.3.4") << "every zero byte is dropped";
  // A leading zero, an octet over 255 and a trailing space all fail the address syntax. Invalid
  // UTF-8 fails earlier, and that message lists all 16 bytes as signed values and names the index
  // of the bad byte.
  const std::pair<std::string, std::string> failures[] = {
      {"", "Failed to parse IP address from string: invalid IPv4 address syntax"},
      {"010.0.0.1", "Failed to parse IP address from string: invalid IPv4 address syntax"},
      {"256.0.0.1", "Failed to parse IP address from string: invalid IPv4 address syntax"},
      {"1.2.3.4 ", "Failed to parse IP address from string: invalid IPv4 address syntax"},
      {"1.2.3\xFF", "Failed to parse IP address string: [49, 46, 50, 46, 51, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] "
                    "invalid utf-8 sequence of 1 bytes from index 5"},
      {"1.\xE2\x82", "Failed to parse IP address string: [49, 46, -30, -126, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] "
                     "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& [text, message] : failures) EXPECT_EQ(parse_ipv4_address_field(address_field(text)).error(), message) << text;
}

AdapterInfo lease_entry(std::uint32_t index, std::uint32_t dhcp, std::int64_t obtained = 1700000000) {
  return AdapterInfo{index, dhcp, address_field("10.0.0.1"), obtained, obtained + 86400};
}

TEST(DhcpLease, ReadingForTheConnectedInterface) {
  FakeMachine m;
  // The entry for index 2 is used even though the index-9 entry comes first. The name passed does
  // not stop that lookup.
  m.adapters_info = std::vector<AdapterInfo>{lease_entry(9, 1, 0), lease_entry(2, 1)};
  auto text = get_dhcp_lease_info(*m.build(), "does-not-exist");
  ASSERT_TRUE(text.has_value()) << text.error().display();
  // 1,700,000,000 s is 2023-11-14 22:13:20 UTC, and adding 86,400 gives the next day.
  EXPECT_EQ(*text, "DHCP Server: 10.0.0.1\nLease Obtained: 2023-11-14 22:13:20 UTC\nLease Expires: 2023-11-15 22:13:20 UTC");

  const auto failure = [&](const FakeMachine& machine) { return get_dhcp_lease_info(*machine.build(), "").error().display(); };
  const std::string prefix = "There was an error when trying to read the DHCP lease file: Windows API Error -> ";
  // The index-2 adapter has DHCP off, so the lookup fails even though index 9 has a lease.
  m.adapters_info = std::vector<AdapterInfo>{lease_entry(2, 0), lease_entry(9, 1)};
  EXPECT_EQ(failure(m), prefix + "No Adapters with an active dhcp lease found") << "a static address";
  // The flag separates a failed size query, which carries only a code, from a failed second call,
  // which also reports the required size.
  m.adapters_info = std::unexpected(AdaptersInfoFailure{true, 232, 0});
  EXPECT_EQ(failure(m), prefix + "Failed to retrieve required size for Adapters info list: error code 232");
  m.adapters_info = std::unexpected(AdaptersInfoFailure{false, 8, 4096});
  EXPECT_EQ(failure(m), prefix + "Failed to get adapter info: 8, required size: 4096");
  auto bad = lease_entry(2, 1);
  // An expiry of the int64 minimum cannot be formatted, so the error quotes the raw value.
  bad.lease_expires = std::numeric_limits<std::int64_t>::min();
  m.adapters_info = std::vector<AdapterInfo>{bad};
  EXPECT_EQ(failure(m), prefix + "Invalid lease expiration timestamp: -9223372036854775808");
  // With no interfaces the inner error carries its own "Windows API Error ->" prefix, so the
  // prefix appears twice.
  m.interfaces.clear();
  EXPECT_EQ(failure(m), prefix + "Windows API Error -> No connected network interface found");
  m.interfaces = {entry(2, "eth0", kIfTypeEthernet, gateway(1))};
  // A MAC override of the wrong length fails the lookup before any lease is read.
  m.settings.mac_address_override = "bad";
  EXPECT_EQ(failure(m), prefix + "Windows API Error -> invalid length");
}

TEST(DhcpLease, LinuxLeaseSources) {
  // Only the eth0 block is taken. Its expiry of 2023-11-15 22:13:20 UTC is 1,700,086,400, and the
  // start is that minus the 86,400 s lease time.
  auto dhclient = parse_dhclient_leases(
      "lease {\n  interface \"eth1\";\n  option dhcp-server-identifier 10.9.9.9;\n  expire 4 2023/11/16 22:13:20;\n}\n"
      "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.5;\n  option dhcp-lease-time 86400;\n"
      "  option dhcp-server-identifier 10.0.0.1;\n  renew 3 2023/11/15 10:00:00;\n  expire 4 2023/11/15 22:13:20;\n}\n",
      "eth0");
  ASSERT_TRUE(dhclient.has_value());
  EXPECT_EQ(dhclient->server, "10.0.0.1");
  EXPECT_EQ(dhclient->expires, 1700086400);
  EXPECT_EQ(dhclient->obtained, 1700000000) << "obtained = expiry - lease time";

  // networkd adds LIFETIME to the time passed in: 1,700,000,000 + 3,600.
  auto networkd = parse_networkd_lease("# This is private data.\nADDRESS=10.0.0.5\nSERVER_ADDRESS=10.0.0.1\nLIFETIME=3600\n", 1700000000);
  ASSERT_TRUE(networkd.has_value());
  EXPECT_EQ(networkd->expires, 1700003600);

  // The nmcli start is expiry minus lease time: 1,700,007,200 − 7,200.
  auto nm = parse_nmcli_dhcp4("DHCP4.OPTION[1]:dhcp_lease_time = 7200\nDHCP4.OPTION[2]:dhcp_server_identifier = 10.0.0.1\n"
                              "DHCP4.OPTION[3]:expiry = 1700007200\n");
  ASSERT_TRUE(nm.has_value());
  EXPECT_EQ(nm->obtained, 1700000000);

  FakeMachine m;
  m.tree.write("sys/class/net/eth1/ifindex", "3\n");
  m.tree.write("leases/dhclient.eth0.leases",
               "lease {\n  interface \"eth0\";\n  option dhcp-lease-time 86400;\n  option dhcp-server-identifier 10.0.0.1;\n"
               "  expire 4 2023/11/15 22:13:20;\n}\n");
  m.settings.lease_dirs = {(m.tree.root() / "leases").string()};
  // Two adapters are listed. The first, index 2, has DHCP on and its start is taken from
  // dhclient.eth0.leases in the configured directory. The second has DHCP off.
  auto adapters = LinuxAdaptersInfoSource(m.settings).adapters();
  ASSERT_TRUE(adapters.has_value());
  ASSERT_EQ(adapters->size(), 2u);
  EXPECT_EQ((*adapters)[0].index, 2u);
  EXPECT_EQ((*adapters)[0].dhcp_enabled, 1u);
  EXPECT_EQ((*adapters)[0].lease_obtained, 1700000000);
  EXPECT_EQ((*adapters)[1].dhcp_enabled, 0u);
}


// Values out of range fail their field, as text that does not parse does: a lease time that would
// carry the start outside 64 bits leaves the start at the expiry, an expiry that cannot be
// computed drops the lease.
TEST(DhcpLease, OutOfRangeFieldsFailTheirField) {
  // An empty lease_time leaves the dhcp-lease-time line out, so only the expiry is given.
  const auto dhclient = [](std::string_view lease_time, std::string_view expire) {
    std::string text = "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.0.0.1;\n";
    if (!lease_time.empty()) text += "  option dhcp-lease-time " + std::string(lease_time) + ";\n";
    text += "  expire " + std::string(expire) + ";\n}\n";
    return parse_dhclient_leases(text, "eth0");
  };
  struct Row {
    const char* name;
    std::optional<LeaseFacts> lease;
    std::optional<std::pair<std::int64_t, std::int64_t>> obtained_expires;  // none: no lease
  };
  // The rows cover these cases. Subtracting an int64-minimum lease time would overflow, and 2^63
  // does not parse, so in both the start stays at the expiry. A year of −2147483648 minus 1900
  // leaves int, and month 13 and minute 60 are out of range, so those give no lease. A networkd
  // lifetime that overflows in either direction also gives no lease. For nmcli, an expiry at the
  // minimum minus a lease time of 1 would overflow, so both values stay at the minimum.
  const Row rows[] = {
      {"dhclient, a lease time at the 64-bit minimum", dhclient("-9223372036854775808", "4 2023/11/15 22:13:20"),
       std::pair{1700086400, 1700086400}},
      {"dhclient, a lease time past the 64-bit range", dhclient("9223372036854775808", "4 2023/11/15 22:13:20"),
       std::pair{1700086400, 1700086400}},
      {"dhclient, a lease time within range", dhclient("86400", "4 2023/11/15 22:13:20"), std::pair{1700000000, 1700086400}},
      {"dhclient, a year whose offset from 1900 leaves int", dhclient("", "4 -2147483648/11/15 22:13:20"), std::nullopt},
      {"dhclient, a year past int", dhclient("", "4 99999999999/11/15 22:13:20"), std::nullopt},
      {"dhclient, a month 13", dhclient("", "4 2023/13/15 22:13:20"), std::nullopt},
      {"dhclient, a minute 60", dhclient("", "4 2023/11/15 22:60:20"), std::nullopt},
      {"networkd, a lifetime at the 64-bit maximum",
       parse_networkd_lease("SERVER_ADDRESS=10.0.0.1\nLIFETIME=9223372036854775807\n", 1700000000), std::nullopt},
      {"networkd, a negative lifetime beyond the write time",
       parse_networkd_lease("SERVER_ADDRESS=10.0.0.1\nLIFETIME=-9223372036854775807\n", -1700000000), std::nullopt},
      {"nmcli, a lease time at the 64-bit minimum",
       parse_nmcli_dhcp4("DHCP4.OPTION[1]:dhcp_lease_time = -9223372036854775808\n"
                         "DHCP4.OPTION[2]:dhcp_server_identifier = 10.0.0.1\nDHCP4.OPTION[3]:expiry = 1700007200\n"),
       std::pair{1700007200, 1700007200}},
      {"nmcli, an expiry at the 64-bit minimum",
       parse_nmcli_dhcp4("DHCP4.OPTION[1]:dhcp_lease_time = 1\n"
                         "DHCP4.OPTION[2]:dhcp_server_identifier = 10.0.0.1\nDHCP4.OPTION[3]:expiry = -9223372036854775808\n"),
       std::pair{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A lease and an expected pair must be present together, so a row that expects no lease fails
    // if a lease is parsed.
    ASSERT_EQ(row.lease.has_value(), row.obtained_expires.has_value());
    if (!row.lease) continue;
    EXPECT_EQ(row.lease->obtained, row.obtained_expires->first);
    EXPECT_EQ(row.lease->expires, row.obtained_expires->second);
  }
}

}  // namespace
}  // namespace pal::dhcp
