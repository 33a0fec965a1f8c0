/*
 * Tests the helpers that turn Wi-Fi figures into the strings of the RPC message (signal level from
 * quality, frequency in gigahertz, bit rate in megabits) and the building of the message itself,
 * in which optional context fields appear only when set.
 */
#include <gtest/gtest.h>

#include "pal/src/wifi_context/wifi_context_rpc.hpp"

namespace {

using namespace pal::wifi_context;

TEST(WifiContextFigures, SignalLevelFromQuality) {
  // The level follows quality/2 minus 100, rounded half up: 55 gives -72.5, reported as -72, and 1
  // gives -99; both 99 and 100 give -50.
  const std::vector<std::pair<std::uint32_t, std::int32_t>> cases = {{0, -100}, {1, -99}, {55, -72}, {99, -50}, {100, -50}};
  for (auto [quality, level] : cases) EXPECT_EQ(signal_level_from_quality(quality), level) << quality;
}

TEST(WifiContextFigures, FrequencyInGigahertzWithTwoDecimals) {
  // Kilohertz are shown as gigahertz with two decimals; the rows pin the exact results for halfway
  // values, such as 5925000 giving 5.92 and 5955000 giving 5.96.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {2437000, "2.44"}, {2484000, "2.48"}, {5180000, "5.18"}, {5925000, "5.92"},
      {5935000, "5.93"}, {5955000, "5.96"}, {7125000, "7.12"}};
  for (const auto& [khz, text] : cases) EXPECT_EQ(frequency_text(khz), text) << khz;
}

TEST(WifiContextFigures, BitRateText) {
  // Every unit is converted to megabits with trailing zeros dropped: 866700 Kbps is 866.7 and 1.2
  // Gbps is 1200.
  const std::vector<std::pair<pal::BitRate, std::string>> cases = {
      {{866700, pal::BitRateUnit::Kbps}, "866.7"}, {{54000, pal::BitRateUnit::Kbps}, "54"},
      {{6.5, pal::BitRateUnit::Mbps}, "6.5"},      {{1.2, pal::BitRateUnit::Gbps}, "1200"}};
  for (const auto& [rate, text] : cases) EXPECT_EQ(bit_rate_text(rate), text) << text;
}

TEST(WifiContextFigures, TheMessageCarriesOptionalFieldsOnlyWhenPresent) {
  pal::WiFiContext context;
  context.ssid = "home";
  context.channel = "36";
  context.ap_mac = pal::MacAddress{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
  context.bit_rate = {866.7, pal::BitRateUnit::Mbps};
  context.signal_level = -72;
  context.phy_mode = "802.11ac";
  context.security = "WPA2 Personal";

  // With band, frequency and ap_name unset, their message fields are absent, while the MAC comes
  // out as uppercase hex pairs joined by colons and the level as signed decimal text.
  auto bare = wifi_context_to_rpc(context);
  EXPECT_EQ(bare.ssid(), "home");
  EXPECT_EQ(bare.channel(), "36");
  EXPECT_EQ(bare.ap_mac(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(bare.bit_rate(), "866.7");
  EXPECT_EQ(bare.signal_level(), "-72");
  EXPECT_EQ(bare.phy_mode(), "802.11ac");
  EXPECT_FALSE(bare.has_frequency());
  EXPECT_FALSE(bare.has_ap_name());
  EXPECT_FALSE(bare.has_band());
  EXPECT_FALSE(bare.has_signal_noise());

  context.band = pal::WlanBand::Five;
  context.frequency = "5.18";
  // An empty ap_name is still a set value, so the field is present with empty text.
  context.ap_name = "";
  auto full = wifi_context_to_rpc(context);
  EXPECT_EQ(full.band(), "5");
  EXPECT_EQ(full.frequency(), "5.18");
  EXPECT_TRUE(full.has_ap_name());
  EXPECT_EQ(full.ap_name(), "");
}

}  // namespace
