// The front-end command answers (compact, declaration order) and the Wi-Fi value of the debug
// context (members sorted), byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "desktop/shell/src/utils/logging/wifi_context_value.hpp"
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/shell/src/utils/system_information/get_device_ui_information.hpp"
#include "desktop/shell/src/utils/system_information/preferences.hpp"

namespace tarnwick_desktop {
namespace {

// A default record writes all twenty keys as null, in declaration order, with camelCase names and
// no whitespace.
TEST(DeviceUiInformationAnswer, EveryKeyInOrder) {
  EXPECT_EQ(DeviceUiInformation{}.to_json(),
            R"({"ipAddress":null,"macAddress":null,"gatewayAddress":null,"primaryDnsServer":null,)"
            R"("secondaryDnsServer":null,"publicIpAddress":null,"isp":null,"computerName":null,"osVersion":null,)"
            R"("ssid":null,"signal":null,"phyMode":null,"security":null,"mcsIndex":null,"channel":null,)"
            R"("buildEnvironment":null,"backendEnvironment":null,"deviceUid":null,"band":null,"apMac":null})");

  // Only six members are set; the rest must still appear, as null.
  DeviceUiInformation info;
  info.ip_address = "192.168.1.20";
  info.primary_dns_server = "192.168.1.1";
  info.ssid = "Caf\xc3\xa9 \"Nord\"\\\n";
  info.signal = "-67";
  info.band = "2.4";
  info.ap_mac = "0A:1B:2C:3D:4E:FF";
  EXPECT_EQ(info.to_json(),
            "{\"ipAddress\":\"192.168.1.20\",\"macAddress\":null,\"gatewayAddress\":null,\"primaryDnsServer\":"
            "\"192.168.1.1\",\"secondaryDnsServer\":null,\"publicIpAddress\":null,\"isp\":null,\"computerName\":null,"
            "\"osVersion\":null,\"ssid\":\"Caf\xc3\xa9 \\\"Nord\\\"\\\\\\n\",\"signal\":\"-67\",\"phyMode\":null,"
            "\"security\":null,\"mcsIndex\":null,\"channel\":null,\"buildEnvironment\":null,\"backendEnvironment\":null,"
            "\"deviceUid\":null,\"band\":\"2.4\",\"apMac\":\"0A:1B:2C:3D:4E:FF\"}");
}

// An absent logo still writes its key, as null.
TEST(PreferencesAnswer, BothKeysAlwaysInOrder) {
  EXPECT_EQ((Preferences{false, std::nullopt}.to_json()), R"({"showAdvancedSection":false,"customLogoUrl":null})");
  EXPECT_EQ((Preferences{true, "https://cdn.example/logo.png"}.to_json()),
            R"({"showAdvancedSection":true,"customLogoUrl":"https://cdn.example/logo.png"})");
}

// The reader accepts upper-case and braced UUIDs; the writer emits lower-case hyphenated ones, and
// reading that answer back yields an equal record.
TEST(ProvisionedDeviceAnswer, LowerCaseHyphenatedAndReadsBack) {
  auto device = ProvisionedDevice::from_json(
      R"({"customer_name":"Acme \"EU\"","customer_uid":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
      R"("uid":"{A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F}","sensor_gateway_url":"https://gw.example"})");
  ASSERT_TRUE(device) << device.error().to_string();
  const std::string answer = device->to_json();
  EXPECT_EQ(answer,
            R"({"customer_name":"Acme \"EU\"","customer_uid":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("uid":"a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f","sensor_gateway_url":"https://gw.example"})");
  auto again = ProvisionedDevice::from_json(answer);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *device);

  // The debug text quotes and escapes the strings but prints the UUIDs bare.
  EXPECT_EQ(debug_text(*device),
            "ProvisionedDevice { customer_name: \"Acme \\\"EU\\\"\", customer_uid: 67e55044-10b1-426f-9247-bb680e5fe0c8, "
            "uid: a0b1c2d3-e4f5-0617-2839-4a5b6c7d8e9f, sensor_gateway_url: \"https://gw.example\" }");
}

// Sets every member, so each one's rendering is checked.
pal::WiFiContext full_context() {
  pal::WiFiContext c;
  c.ssid = "Office";
  c.channel = "36";
  c.band = pal::WlanBand::Five;
  c.frequency = "5180";
  c.ap_mac.bytes = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0xff};
  c.ap_name = "AP-3";
  c.bit_rate = {866.7, pal::BitRateUnit::Mbps};
  c.signal_level = -67;
  c.signal_noise = -95;
  c.phy_mode = "802.11ac";
  c.mcs_index = "9";
  c.security = "WPA2-Personal";
  return c;
}

TEST(WiFiContextValue, MembersSortedWithNamesNotDisplayForms) {
  // Members come sorted by name; band is written by its enumerator name, and ap_mac as upper-case,
  // colon-separated hex pairs.
  EXPECT_EQ(tarnwick::json::to_text(logging::to_json_value(full_context())),
            R"({"ap_mac":"0A:1B:2C:3D:4E:FF","ap_name":"AP-3","band":"Five","bit_rate":{"speed":866.7,"unit":"Mbps"},)"
            R"("channel":"36","frequency":"5180","mcs_index":"9","phy_mode":"802.11ac","security":"WPA2-Personal",)"
            R"("signal_level":-67,"signal_noise":-95,"ssid":"Office"})");

  // With only some members set, the unset optional ones write null, while ap_mac and bit_rate
  // still write a value: all-zero bytes and 0.0 Bps.
  pal::WiFiContext bare;
  bare.ssid = "Home";
  bare.channel = "6";
  bare.phy_mode = "802.11n";
  bare.signal_level = -40;
  EXPECT_EQ(tarnwick::json::to_text(logging::to_json_value(bare)),
            R"({"ap_mac":"00:00:00:00:00:00","ap_name":null,"band":null,"bit_rate":{"speed":0.0,"unit":"Bps"},)"
            R"("channel":"6","frequency":null,"mcs_index":null,"phy_mode":"802.11n","security":null,)"
            R"("signal_level":-40,"signal_noise":null,"ssid":"Home"})");
}

TEST(WiFiContextValue, BitRate) {
  struct Case {
    pal::BitRate rate;
    std::string json;
  };
  // Every unit writes its name; whole speeds keep a fractional part (54 becomes 54.0), and
  // non-finite speeds, NaN or infinity, become null.
  const Case cases[] = {
      {{866.7, pal::BitRateUnit::Mbps}, R"({"speed":866.7,"unit":"Mbps"})"},
      {{54, pal::BitRateUnit::Bps}, R"({"speed":54.0,"unit":"Bps"})"},
      {{1, pal::BitRateUnit::Kbps}, R"({"speed":1.0,"unit":"Kbps"})"},
      {{2.5, pal::BitRateUnit::Gbps}, R"({"speed":2.5,"unit":"Gbps"})"},
      {{1, pal::BitRateUnit::Tbps}, R"({"speed":1.0,"unit":"Tbps"})"},
      {{std::nan(""), pal::BitRateUnit::Mbps}, R"({"speed":null,"unit":"Mbps"})"},
      {{std::numeric_limits<double>::infinity(), pal::BitRateUnit::Mbps}, R"({"speed":null,"unit":"Mbps"})"},
  };
  for (const auto& c : cases) {
    const auto value = logging::to_json_value(c.rate);
    EXPECT_EQ(tarnwick::json::to_text(value), c.json);
    // A finite speed must be stored as a float, not just printed with .0, so 54 does not turn into
    // an integer value.
    if (std::isfinite(c.rate.speed)) {
      EXPECT_TRUE(value["speed"].is_number_float());
    }
  }
}

}  // namespace
}  // namespace tarnwick_desktop
