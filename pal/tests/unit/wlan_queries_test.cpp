// The WLAN queries of the connected interface on scripted worlds, the record layouts they read,
// and the conversions they share.
#include <gtest/gtest.h>

#include "pal/src/windows_wrappers/windows_api/ap_scan.hpp"
#include "pal/src/windows_wrappers/windows_api/connected_network.hpp"
#include "pal/src/windows_wrappers/windows_utils.hpp"
#include "pal/tests/support/wlan_world.hpp"

namespace pal {
namespace {

using namespace windows_wrappers;

// One world for every failure: the connected interface of each case is another of its interfaces.
constexpr const char* kFailureWorld = R"({"interfaces": [
  {"name": "wlan1"},
  {"name": "wlan2", "results": {"current_connection": 5, "channel": 5}},
  {"name": "wlan3", "connection": {"phy_type": 3}},
  {"name": "wlan4", "connection": {"phy_type": 12}},
  {"name": "wlan5", "connection": {"ssid_hex": "e228a1", "phy_type": 1}}
]})";

// On the corp-net world the connected interface's attributes, channel and BSS list decode to known
// values, and the filtered BSS query issues one secured and one open request.
TEST(WlanQueries, CurrentConnectionChannelAndBssList) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  // start_client returns the world so its call log can be checked at the end.
  auto world = testing::start_client(machine, testing::kCorpNetWorld);

  auto connection = connected_network::get_current_connection();
  ASSERT_TRUE(connection.has_value()) << connection.error().display();
  EXPECT_EQ(connection->ssid, "CorpNet");
  EXPECT_EQ(connection->security, "WPA2 Personal");
  EXPECT_EQ(connection->tx_rate, (BitRate{866700, BitRateUnit::Kbps}));
  EXPECT_EQ(connection->signal_quality, 55u);
  EXPECT_EQ(connection->bssid.to_string(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(connection->phy_mode, WlanPhyMode::Ac);
  // Channel 36 matches the 5180000 kHz centre frequency of the connected BSS checked below.
  EXPECT_EQ(connected_network::get_channel_number(), 36u);

  // With a filter: the SSID's secured BSSs, then its open ones; each with its own elements.
  auto filtered = ap_scan::get_bss_list(dot11_ssid_from("CorpNet"));
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].entry.dot11_bssid.to_string(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(filtered[0].entry.ch_center_frequency, 5180000u);
  EXPECT_EQ(filtered[0].entry.rssi, -58);
  // One element with id 0 and length 7, followed by the seven SSID bytes.
  EXPECT_EQ(filtered[0].information_elements, (std::vector<std::uint8_t>{0, 7, 'C', 'o', 'r', 'p', 'N', 'e', 't'}));
  EXPECT_EQ(filtered[1].entry.dot11_bssid.to_string(), "0A:1B:2C:3D:4E:60");
  EXPECT_TRUE(filtered[1].information_elements.empty());
  // Without a filter, all three BSSs of the world are returned.
  EXPECT_EQ(ap_scan::get_bss_list(std::nullopt).size(), 3u);
  const auto calls = world->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "bss_list wlan0 ssid=CorpNet secured=1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "bss_list wlan0 ssid=CorpNet secured=0"), calls.end());
}

// Each case makes a different interface the connected one against a single failure world and
// checks the exact error texts of the connection and channel queries.
TEST(WlanQueries, FailuresCarryTheirTexts) {
  struct Case {
    const char* connected;  // the connected interface; "eth0" has Ethernet win, "" none at all
    std::string connection_error;
    std::string channel_error;
  };
  // With nothing connected, the "Windows API Error -> " prefix appears twice.
  const std::string not_connected = "Windows API Error -> Windows API Error -> No connected network interface found";
  const std::vector<Case> cases = {
      {"eth0",
       "Windows API Error -> Failed to query interface eth0 for current connection information, code: 1168, message: "
       "Element not found.",
       "Windows API Error -> Failed to query interface eth0 for channel number: 1168"},
      {"", not_connected, not_connected},
      {"wlan1",
       "Windows API Error -> Failed to query interface wlan1 for current connection information, code: 5023, message: "
       "The group or resource is not in the correct state to perform the requested operation.",
       "Windows API Error -> Failed to query interface wlan1 for channel number: 0"},
      {"wlan2",
       "Windows API Error -> Failed to query interface wlan2 for current connection information, code: 5, message: "
       "Access is denied.",
       "Windows API Error -> Failed to query interface wlan2 for channel number: 5"},
      {"wlan3", "Windows API Error -> OS command program failure - Unknown PHY mode received from OS: 3", ""},
      {"wlan4", "Windows API Error -> OS command program failure - Unknown PHY mode received from OS: 12", ""},
      {"wlan5", "Windows API Error -> Failed to parse ssid from bytes - [226, 40, 161]", ""},
  };
  // Parsed once and shared: each case installs a fresh machine pointing at the same scripted
  // world.
  auto world = ScriptedWlanApi::from_json(kFailureWorld);
  ASSERT_TRUE(world.has_value()) << world.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connected);
    testing::FakeMachine machine;
    const std::string name = c.connected;
    if (name.empty()) {
      machine.interfaces = {};
    } else if (name != "eth0") {
      // A single connected Wi-Fi entry with index 4; the tree entry gives the same index for that
      // name.
      machine.interfaces = {testing::entry(4, name, kIfTypeWifi, testing::gateway(1))};
      machine.tree.write("sys/class/net/" + name + "/ifindex", "4\n");
    } else {
      // Ethernet wins over a Wi-Fi adapter that is also connected.
      machine.interfaces.push_back(testing::entry(4, "wlan1", kIfTypeWifi, testing::gateway(2)));
    }
    // WLAN and power calls are both served by the same scripted world.
    machine.wlan = *world;
    machine.power = *world;
    machine.install();
    // The client is process-wide, so it is created only if it does not exist; a second init would
    // only log.
    if (WindowsApiClient::try_get() == nullptr) {
      ASSERT_TRUE(WindowsApiClient::init().has_value());
    }
    auto connection = connected_network::get_current_connection();
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().display(), c.connection_error);
    // The wlan3 to wlan5 cases fail while the connection attributes are being interpreted, so they
    // leave channel_error empty and skip the channel check.
    if (!c.channel_error.empty()) {
      auto channel = connected_network::get_channel_number();
      ASSERT_FALSE(channel.has_value());
      EXPECT_EQ(channel.error().display(), c.channel_error);
    }
    // With no connected Wi-Fi interface, the BSS list is empty rather than an error.
    if (name.empty() || name == "eth0") {
      EXPECT_TRUE(ap_scan::get_bss_list(std::nullopt).empty());
    }
  }
}

TEST(WlanRecords, LayoutsReadBackAndRefuseShortOrOutOfRangeData) {
  WlanConnectionAttributes a;
  a.dot11_ssid = dot11_ssid_from("Lab");
  a.dot11_bssid = MacAddress{{1, 2, 3, 4, 5, 6}};
  a.dot11_phy_type = 10;
  a.tx_rate = 1200000;
  a.dot11_auth_algorithm = 9;
  const auto bytes = a.to_bytes();
  // The attributes record is 604 bytes, and one byte less is refused below.
  ASSERT_EQ(bytes.size(), 604u);
  auto back = WlanConnectionAttributes::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->dot11_bssid, a.dot11_bssid);
  EXPECT_EQ(back->tx_rate, 1200000u);
  EXPECT_EQ(back->dot11_auth_algorithm, 9u);
  EXPECT_FALSE(WlanConnectionAttributes::from_bytes(std::span(bytes).first(603)).has_value());

  WlanBssEntry entry;
  entry.dot11_bssid = MacAddress{{9, 9, 9, 9, 9, 9}};
  entry.ch_center_frequency = 2412000;
  entry.rssi = -71;
  auto list = encode_bss_list({{entry, {221, 1, 7}}, {entry, {}}});
  // An 8-byte header, two 360-byte entries and the first entry's 3 element bytes: 731 bytes in
  // total.
  ASSERT_EQ(list.size(), 8u + 2 * 360 + 3);
  auto decoded = decode_bss_list(list);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].entry.rssi, -71);
  EXPECT_EQ(decoded[0].information_elements, (std::vector<std::uint8_t>{221, 1, 7}));
  // An element range that reaches past the list's total size yields no bytes.
  list[8 + 356] = 200;  // ie_size of the first entry
  decoded = decode_bss_list(list);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_TRUE(decoded[0].information_elements.empty());
  // A list that claims more entries than it holds gives those it holds.
  list[4] = 5;
  EXPECT_EQ(decode_bss_list(list).size(), 2u);

  WlanAvailableNetwork network;
  network.dot11_ssid = dot11_ssid_from("Guest");
  network.dot11_default_auth_algorithm = 1;
  // An encode and decode round trip of two networks, compared field by field through equality.
  const auto networks = decode_available_network_list(encode_available_network_list({network, network}));
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[1], network);
}

TEST(WindowsUtils, Conversions) {
  using namespace windows_utils;
  // 32 bytes is the largest SSID accepted; 33 is refused with the length in the message.
  EXPECT_TRUE(string_to_dot11_ssid(std::string(32, 'a')).has_value());
  EXPECT_EQ(string_to_dot11_ssid(std::string(33, 'a')).error(), "SSID of 33 bytes is longer than 32 bytes");
  EXPECT_EQ(*windows_utils::dot11_ssid_to_string(Dot11Ssid{}), "");
  // A length above the record's 32 bytes is clamped to them.
  Dot11Ssid long_ssid = dot11_ssid_from(std::string(32, 'b'));
  // A stored length above 32 is clamped, so all 32 bytes are returned instead of failing.
  long_ssid.length = 200;
  EXPECT_EQ(*windows_utils::dot11_ssid_to_string(long_ssid), std::string(32, 'b'));

  // Nine units with a NUL after "wlan0"; the conversion stops at that NUL.
  const std::u16string alias = u"wlan0\0xyz";
  EXPECT_EQ(wide_to_string(std::u16string_view(alias.data(), 9)), "wlan0");
  EXPECT_EQ(wide_to_string(std::u16string_view(u"abc")), "abc");
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  // wide_to_string replaces a lone surrogate with U+FFFD (bytes EF BF BD) and keeps going, while
  // utf16_to_string refuses the same input.
  EXPECT_EQ(wide_to_string(lone), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(utf16_to_string(lone).has_value());

  // The format is the context, the code, then the system message; a code with no message leaves
  // the message empty.
  EXPECT_EQ(win32_error_text(5, "Opening"), "Opening, code: 5, message: Access is denied.");
  EXPECT_EQ(win32_error_text(4242, "Opening"), "Opening, code: 4242, message: ");
  EXPECT_EQ(mac_to_string(MacAddress{{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}}), "00:1A:2B:3C:4D:5E");
}

// A reason code with no text gives an empty string, not an error; one whose UTF-16 has a lone low
// surrogate (56320) fails with ReasonCodeConversion and keeps the raw code.
TEST(WindowsUtils, ReasonCodeTexts) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  testing::start_client(machine, R"({"reason_texts": {"1": "Cancelled.", "2": [72, 56320]}})");
  EXPECT_EQ(*windows_utils::wlan_reason_code_to_string(1), "Cancelled.");
  EXPECT_EQ(*windows_utils::wlan_reason_code_to_string(3), "");
  auto invalid = windows_utils::wlan_reason_code_to_string(2);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, wlan::WlanNotificationParseError::Kind::ReasonCodeConversion);
  EXPECT_EQ(invalid.error().raw, 2u);
}

}  // namespace
}  // namespace pal
