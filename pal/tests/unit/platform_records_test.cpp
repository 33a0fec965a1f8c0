// Debug renderings and diagnostic JSON of the platform records, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "pal/src/device_information/system_info.hpp"
#include "pal/src/network_context/network_context.hpp"
#include "pal/src/wifi_context/wifi_context.hpp"

namespace pal {
namespace {

// debug_text writes a struct name, then its fields in braces in declaration order. Optionals
// appear as Some(...) or None, and strings are quoted with escapes.
TEST(PlatformDebugText, Records) {
  // The debug form lists the MAC bytes in decimal, while to_string on the next check writes
  // two-digit upper-case hex joined by colons.
  const MacAddress mac{{10, 27, 44, 61, 78, 95}};
  EXPECT_EQ(debug_text(mac), "MacAddress { bytes: [10, 27, 44, 61, 78, 95] }");
  EXPECT_EQ((MacAddress{{0x0a, 0, 0, 0, 0, 0xff}}.to_string()), "0A:00:00:00:00:FF");

  // A default SystemInfo has all three fields unset.
  EXPECT_EQ(debug_text(SystemInfo{}), "SystemInfo { host_name: None, os_name: None, model_name: None }");
  // Inner quotes in a value are escaped, so ThinkPad "X1" becomes \"X1\" inside the quoted text.
  EXPECT_EQ(debug_text(SystemInfo{"ws-17", "Debian GNU/Linux 12", "ThinkPad \"X1\""}),
            "SystemInfo { host_name: Some(\"ws-17\"), os_name: Some(\"Debian GNU/Linux 12\"), "
            "model_name: Some(\"ThinkPad \\\"X1\\\"\") }");

  // A nested MacAddress is written with its own debug form. mac_address is not optional here, so
  // it gets no Some(...) wrapper.
  EXPECT_EQ(debug_text(DeviceContext{"10.0.0.5", mac, std::nullopt, "12"}),
            "DeviceContext { ip_address: Some(\"10.0.0.5\"), mac_address: MacAddress { bytes: [10, 27, 44, 61, 78, 95] }, "
            "computer_name: None, os_version: Some(\"12\") }");

  // An empty vector prints as [] and the flag as a bare false.
  EXPECT_EQ(debug_text(NetworkContext{}),
            "NetworkContext { gateway_address: None, dns_servers: [], public_ip_address: None, isp: None, "
            "wired_dot1x_auth_detected: false }");
  EXPECT_EQ(debug_text(NetworkContext{"10.0.0.1", {"10.0.0.1", "1.1.1.1"}, "203.0.113.7", "AS64500 Example", true}),
            "NetworkContext { gateway_address: Some(\"10.0.0.1\"), dns_servers: [\"10.0.0.1\", \"1.1.1.1\"], "
            "public_ip_address: Some(\"203.0.113.7\"), isp: Some(\"AS64500 Example\"), wired_dot1x_auth_detected: true }");
}

// ssid, channel and phy_mode are plain strings and print without Some. band, frequency,
// signal_noise and security are optionals. The newline in the ssid is written as the two
// characters \n.
TEST(PlatformDebugText, WiFiContext) {
  WiFiContext c;
  c.ssid = "Office\n";
  c.channel = "36";
  c.band = WlanBand::Five;
  c.frequency = "5180";
  c.ap_mac.bytes = {10, 27, 44, 61, 78, 255};
  c.bit_rate = {866.7, BitRateUnit::Mbps};
  c.signal_level = -67;
  c.signal_noise = -95;
  c.phy_mode = "802.11ac";
  c.security = "WPA2-Personal";
  EXPECT_EQ(debug_text(c),
            "WiFiContext { ssid: \"Office\\n\", channel: \"36\", band: Some(Five), frequency: Some(\"5180\"), "
            "ap_mac: MacAddress { bytes: [10, 27, 44, 61, 78, 255] }, ap_name: None, "
            "bit_rate: BitRate { speed: 866.7, unit: Mbps }, signal_level: -67, signal_noise: Some(-95), "
            "phy_mode: \"802.11ac\", mcs_index: None, security: Some(\"WPA2-Personal\") }");
  // After the resets, only fragments are searched, so the rest of the line need not be restated.
  // The whole text is streamed on failure.
  c.band.reset();
  c.signal_noise.reset();
  // A whole-number speed of 2 prints as 2.0, so the speed is always written with a decimal part.
  c.bit_rate = {2, BitRateUnit::Gbps};
  const std::string text = debug_text(c);
  EXPECT_NE(text.find("band: None,"), std::string::npos) << text;
  EXPECT_NE(text.find("signal_noise: None,"), std::string::npos) << text;
  EXPECT_NE(text.find("bit_rate: BitRate { speed: 2.0, unit: Gbps }"), std::string::npos) << text;
}

// name gives the enumerator's own name, while display gives the band as a number in text form.
TEST(PlatformNames, BandsAndUnits) {
  EXPECT_EQ(name(WlanBand::Two), "Two");
  EXPECT_EQ(name(WlanBand::Five), "Five");
  EXPECT_EQ(name(WlanBand::Six), "Six");
  EXPECT_EQ(display(WlanBand::Two), "2.4");
  EXPECT_EQ(display(WlanBand::Five), "5");
  EXPECT_EQ(display(WlanBand::Six), "6");
  EXPECT_EQ(name(BitRateUnit::Bps), "Bps");
  EXPECT_EQ(name(BitRateUnit::Kbps), "Kbps");
  EXPECT_EQ(name(BitRateUnit::Mbps), "Mbps");
  EXPECT_EQ(name(BitRateUnit::Gbps), "Gbps");
  EXPECT_EQ(name(BitRateUnit::Tbps), "Tbps");
}

// Keys come out sorted bytewise, and unset fields are written as null rather than dropped. For
// SystemInfo, model_name lands under CsModel, host_name under CsName and os_name under OsName;
// "CsModel" sorts before "CsName" because M precedes N.
TEST(PlatformDiagnosticJson, SortedKeysEveryKeyPresent) {
  EXPECT_EQ(tarnwick::json::to_text(to_json_value(SystemInfo{})), R"({"CsModel":null,"CsName":null,"OsName":null})");
  EXPECT_EQ(tarnwick::json::to_text(to_json_value(SystemInfo{"ws-17", "Debian GNU/Linux 12", "ThinkPad"})),
            R"({"CsModel":"ThinkPad","CsName":"ws-17","OsName":"Debian GNU/Linux 12"})");
  EXPECT_EQ(tarnwick::json::to_text(to_json_value(NetworkContext{})),
            R"({"dns_servers":[],"gateway_address":null,"isp":null,"public_ip_address":null,)"
            R"("wired_dot1x_auth_detected":false})");
  // dns_servers keeps its list order inside the array, while the object keys are sorted d, g, i,
  // p, w.
  EXPECT_EQ(tarnwick::json::to_text(to_json_value(NetworkContext{"10.0.0.1", {"10.0.0.2", "1.1.1.1"}, "203.0.113.7", "AS64500", true})),
            R"({"dns_servers":["10.0.0.2","1.1.1.1"],"gateway_address":"10.0.0.1","isp":"AS64500",)"
            R"("public_ip_address":"203.0.113.7","wired_dot1x_auth_detected":true})");
}

}  // namespace
}  // namespace pal
