/*
 * Tests get_debug_context, which writes a ZeruzInfo and the results of the injected
 * DebugContextSources callbacks as one pretty-printed JSON object, along with the interface
 * helpers behind it. The fixture gives fixed Wi-Fi, system, network and interface data, and the
 * first test adds a manual wall clock, so key order, indentation, timestamp format and field
 * encodings can be checked exactly. The second test swaps single sources for empty results or
 * errors. The last test reads the real machine's interfaces and relies only on a loopback named
 * "lo" being there.
 */
#include "desktop/shell/src/utils/logging/debug_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick_desktop::logging::debug_context {
namespace {

using namespace std::chrono;

// Passed unchanged to every call; its version comes back as "zeruz_version".
const ZeruzInfo kInfo{"1.42.0", std::string(40, 'a'), "2024-06-11T09:00:00.250+00:00"};

// Each source is a separate callable, so a test can replace one and keep the rest; every call
// builds a fresh set.
DebugContextSources fixture() {
  DebugContextSources s;
  s.wifi_context = [] {
    pal::WiFiContext w;
    w.ssid = "office";
    w.channel = "36";
    w.band = pal::WlanBand::Five;
    w.ap_mac = pal::MacAddress{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
    // Expected in the output as "speed": 866.7.
    w.bit_rate = {866.7, pal::BitRateUnit::Mbps};
    w.signal_level = -52;
    w.phy_mode = "ac";
    return std::expected<std::optional<pal::WiFiContext>, std::string>(w);
  };
  s.system_info = [] { return std::expected<pal::SystemInfo, std::string>(pal::SystemInfo{"host", "Debian", std::nullopt}); };
  s.network_context = [] {
    pal::NetworkContext n;
    n.gateway_address = "192.168.1.1";
    n.dns_servers = {"192.168.1.1"};
    return std::expected<std::optional<pal::NetworkContext>, std::string>(n);
  };
  s.all_interfaces = [] {
    NetworkInterface lo;
    lo.index = 1;
    lo.name = "lo";
    lo.if_type = "Loopback";
    lo.ipv4 = {"127.0.0.1/8"};
    lo.oper_state = "Unknown";
    // No if_type here, only unknown_type, which the output writes as {"UnknownWithValue": 823};
    // being is_default, this interface also becomes naive_default_interface.
    NetworkInterface odd;
    odd.index = 7;
    odd.name = "odd0";
    odd.unknown_type = 823;
    odd.is_default = true;
    return std::vector<NetworkInterface>{lo, odd};
  };
  return s;
}

TEST(DebugContext, MembersInByteOrderPrettyAndTimed) {
  // The 5 ms past the second shows milliseconds written as ".005", followed by a "+00:00" offset.
  tarnwick::utils::ManualWallClock clock(sys_days{2024y / June / 11} + 13h + 20min + 7s + 5ms);
  auto sources = fixture();
  sources.clock = &clock;
  const std::string text = get_debug_context(kInfo, sources);
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // ordered_json keeps keys in the order they were written, so this checks the output's own order:
  // plain byte order of the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"all_interfaces", "commit_hash", "log_upload_time", "naive_default_interface",
                                            "network_context", "system_info", "wifi_context", "zeruz_start_time",
                                            "zeruz_version"}));
  EXPECT_EQ(parsed["log_upload_time"], "2024-06-11T13:20:07.005+00:00");
  EXPECT_EQ(parsed["zeruz_version"], "1.42.0");
  EXPECT_EQ(parsed["all_interfaces"][1]["if_type"], nlohmann::ordered_json({{"UnknownWithValue", 823}}));
  EXPECT_EQ(parsed["naive_default_interface"]["name"], "odd0");
  EXPECT_EQ(parsed["wifi_context"]["ap_mac"], "0A:1B:2C:3D:4E:5F");
  std::vector<std::string> wifi_keys;
  for (const auto& [k, v] : parsed["wifi_context"].items()) wifi_keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(wifi_keys.begin(), wifi_keys.end()));
  // Pins two-space indentation per level and an absent model written as null; "CsModel" sorts
  // before "CsName" because 'M' < 'N'.
  EXPECT_NE(text.find("\n  \"system_info\": {\n    \"CsModel\": null,\n    \"CsName\": \"host\",\n"), std::string::npos) << text;
  // lo sets no IPv6 addresses, and the empty list is still written as an array.
  EXPECT_NE(text.find("\"ipv6\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"speed\": 866.7,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // 22 characters: the opening brace, a newline, two spaces and the first key with its colon and
  // space, so nothing comes before the object.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"all_interfaces\": ");
}

// A source that finds nothing (nullopt) gives null, and an empty interface list stays an array
// with no default interface.
TEST(DebugContext, NoNetworkAndFailures) {
  auto sources = fixture();
  sources.wifi_context = [] { return std::expected<std::optional<pal::WiFiContext>, std::string>(std::nullopt); };
  sources.network_context = [] { return std::expected<std::optional<pal::NetworkContext>, std::string>(std::nullopt); };
  sources.all_interfaces = [] { return std::vector<NetworkInterface>{}; };
  const auto parsed = nlohmann::json::parse(get_debug_context(kInfo, sources));
  EXPECT_TRUE(parsed["wifi_context"].is_null());
  EXPECT_TRUE(parsed["network_context"].is_null());
  EXPECT_TRUE(parsed["naive_default_interface"].is_null());
  EXPECT_EQ(parsed["all_interfaces"], nlohmann::json::array());

  sources.network_context = [] {
    return std::expected<std::optional<pal::NetworkContext>, std::string>(
        std::unexpected("OS command program failure - \"dns\" lookup failed"));
  };
  // One failing source replaces the whole context with its message as a JSON string, inner quotes
  // escaped.
  EXPECT_EQ(get_debug_context(kInfo, sources), "\"OS command program failure - \\\"dns\\\" lookup failed\"");
  sources.wifi_context = [] {
    return std::expected<std::optional<pal::WiFiContext>, std::string>(std::unexpected("wlan down"));
  };
  // With both Wi-Fi and network failing, the Wi-Fi error is the one returned.
  EXPECT_EQ(get_debug_context(kInfo, sources), "\"wlan down\"");
}

TEST(NetworkInterfaces, TypesStatesAndTheLoopbackOfThisMachine) {
  // The two flags turn type 1 into the wireless or the bridge name, and a type with no name gives
  // nullopt.
  EXPECT_EQ(interface_type_name(1, false, false), "Ethernet");
  EXPECT_EQ(interface_type_name(1, true, false), "Wireless80211");
  EXPECT_EQ(interface_type_name(1, false, true), "Bridge");
  EXPECT_EQ(interface_type_name(772, false, false), "Loopback");
  EXPECT_EQ(interface_type_name(65534, false, false), "Tunnel");
  EXPECT_EQ(interface_type_name(823, false, false), std::nullopt);
  // An unrecognised state falls back to "Unknown" instead of failing.
  EXPECT_EQ(oper_state_name("up"), "Up");
  EXPECT_EQ(oper_state_name("lowerlayerdown"), "LowerLayerDown");
  EXPECT_EQ(oper_state_name("weird"), "Unknown");

  const auto all = list_interfaces();
  const auto lo = std::find_if(all.begin(), all.end(), [](const NetworkInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, all.end());
  EXPECT_EQ(lo->if_type, "Loopback");
  EXPECT_NE(std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1/8"), lo->ipv4.end());
  EXPECT_GT(lo->index, 0u);
  const auto value = to_json_value(*lo);
  // 18 members per interface, so adding or removing a field breaks this count.
  EXPECT_EQ(value.size(), 18u);
}

}  // namespace
}  // namespace tarnwick_desktop::logging::debug_context
