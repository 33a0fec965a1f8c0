// The whole device configuration: a realistic reply read, copied and rendered; the nesting limit;
// secrets kept out of debug and error texts; the band's text form.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "runtime/tests/config/config_reading.hpp"

namespace tarnwick::testing {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/runtime/tests/config/fixtures/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

constexpr const char* kGlobal = R"("procedures": [], "restrictions": [], "test_unmanaged_networks": false)";

TEST(DeviceConfigDocument, SampleReplyReadsAndRendersAsTheGoldenText) {
  auto config = DeviceConfig::from_json(fixture("device_config.json"));
  ASSERT_TRUE(config) << config.error().to_string();
  EXPECT_EQ(debug_text(*config) + "\n", fixture("device_config.debug.txt"));

  // A few facts the golden text could hide in its length.
  ASSERT_EQ(config->wifi.size(), 3u);
  EXPECT_EQ(config->wifi[1].first, "guest-wifi");
  EXPECT_EQ(config->wifi[2].first, "guest-wifi");  // repeated names stay, in document order
  EXPECT_EQ(config->wifi[2].second.ssid.band, DeviceConfigWifiBand::Six);
  EXPECT_EQ(config->wifi[0].second.ssid.secrets, "correct horse battery staple");  // held as received
  EXPECT_EQ(config->global.pcap_configuration.pcap_mode, "light");
  EXPECT_EQ(config->global.restrictions,
            (std::vector<Restriction>{Restriction::DoNotUploadFiles, Restriction::RunOnlyAdminTasks}));
  const auto& limiters = *config->wifi[0].second.tests[0].limiters;
  ASSERT_EQ(limiters.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ConfigLimiter::Unknown>(limiters[2].value));
}

TEST(DeviceConfigDocument, RenderingWithholdsEverySecret) {
  const std::string text = debug_text(*DeviceConfig::from_json(fixture("device_config.json")));
  for (const char* secret : {"correct horse battery staple", "radius-shared-key", "guest-pass-2024", "token=abc123"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("secrets: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(text.find("data: Some(<redacted>), method: Some(\"POST\"), params: Some(<redacted>)"), std::string::npos);
}

TEST(DeviceConfigDocument, MaskIsTheSameWhateverTheSecret) {
  auto render = [](const char* secrets) {
    DeviceConfigWifiSsid ssid;
    ssid.name = "n";
    ssid.secrets = secrets;
    ssid.security = "wpa3";
    return debug_text(ssid);
  };
  EXPECT_EQ(render("a"), render("a much longer passphrase"));
  EXPECT_EQ(render(""),
            R"(DeviceConfigWifiSsid { hidden: None, name: "n", name_unicode: None, band: None, secrets: Some(<redacted>), security: Some("wpa3"), is_unmanaged_network: false })");
}

TEST(DeviceConfigDocument, CloneEqualsItsSourceAndOutlivesIt) {
  const std::string text = fixture("device_config.json");
  auto source = std::make_unique<DeviceConfig>(*DeviceConfig::from_json(text));
  const std::string rendered = debug_text(*source);
  DeviceConfig copy = source->clone();
  EXPECT_EQ(copy, *source);
  // Overwrite and drop the source: the copy must own everything it holds.
  source->wifi[0].second.ssid.name.assign(64, 'x');
  source->global.procedure_manifest.clear();
  source.reset();
  EXPECT_EQ(copy, *DeviceConfig::from_json(text));
  EXPECT_EQ(debug_text(copy), rendered);
}

// Values read into records, lists or buffers count toward 127 levels; skipped values do not count.
TEST(DeviceConfigDocument, NestingLimitCountsWhatIsReadNotWhatIsSkipped) {
  const std::string doc_ok = std::string(R"({"junk": )") + nested(200) + R"(, "global": {)" + kGlobal +
                             R"(}, "ethernet": {}, "wifi": {}})";
  EXPECT_TRUE(read_outcome("DeviceConfig", doc_ok).starts_with("OK "));

  // Unknown members of the global part are held until the capture keys are picked out.
  EXPECT_TRUE(read_outcome("DeviceConfigGlobal", R"({"junk": )" + nested(126) + ", " + kGlobal + "}").starts_with("OK "));
  EXPECT_EQ(read_outcome("DeviceConfigGlobal", R"({"junk": )" + nested(127) + ", " + kGlobal + "}"),
            "ERR recursion limit exceeded at line 1 column 136");

  // The members of a limiter beside its tag are held too.
  EXPECT_EQ(read_outcome("ConfigLimiters", R"([{"type": "x", "v": )" + nested(125) + "}]"), "OK [Unknown]");
  EXPECT_EQ(read_outcome("ConfigLimiters", R"([{"type": "x", "v": )" + nested(126) + "}]"),
            "ERR recursion limit exceeded at line 1 column 146");

  // A test's content held before its tag.
  EXPECT_EQ(read_outcome("Tests", R"([{"content": )" + nested(126) + R"(, "type": "IcmpPing"}])"),
            "ERR recursion limit exceeded at line 1 column 139");
}

TEST(DeviceConfigDocument, SecretOfTheWrongKindIsNotQuotedInTheError) {
  const ReadingCase cases[] = {
      {"DeviceConfigEthernetDetails", R"({"secrets": 12345678})",
       "ERR invalid type: integer `<redacted>`, expected a string at line 1 column 20"},
      {"DeviceConfigWifiSsid", R"({"name": "n", "secrets": 2468.5, "is_unmanaged_network": true})",
       "ERR invalid type: floating point `<redacted>`, expected a string at line 1 column 31"},
      {"DeviceConfigWifiPortalConfigLoginRequest", R"({"url": "u", "data": true})",
       "ERR invalid type: boolean `<redacted>`, expected a string at line 1 column 25"},
      {"DeviceConfigWifiPortalConfigLoginRequest", R"({"url": "u", "params": {"pin": 1234}})",
       "ERR invalid type: map, expected a string at line 1 column 23"},
      // Other fields quote what they found.
      {"DeviceConfigEthernetDetails", R"({"security": 12345678})",
       "ERR invalid type: integer `12345678`, expected a string at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(read_outcome(c.record, c.document), c.expected);
  }
}

TEST(WifiBandText, WritesTheWireTextsAndReadsThemBack) {
  for (auto band : {DeviceConfigWifiBand::Two, DeviceConfigWifiBand::Five, DeviceConfigWifiBand::Six}) {
    json::Writer w;
    write_wifi_band(w, band);
    auto back = json::from_str<DeviceConfigWifiBand>(w.str(), read_wifi_band);
    ASSERT_TRUE(back) << w.str();
    EXPECT_EQ(*back, band);
  }
  json::Writer w;
  w.begin_array();
  write_wifi_band(w, DeviceConfigWifiBand::Two);
  write_wifi_band(w, std::optional<DeviceConfigWifiBand>{});
  write_wifi_band(w, std::optional<DeviceConfigWifiBand>{DeviceConfigWifiBand::Five});
  w.end_array();
  EXPECT_EQ(w.str(), R"(["2.4",null,"5"])");
}

}  // namespace
}  // namespace tarnwick::testing
