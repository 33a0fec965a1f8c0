// Band, channel, PHY-mode and security names of a Wi-Fi radio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "pal/src/models/wlan_band.hpp"
#include "pal/src/models/wlan_phy_mode.hpp"
#include "pal/src/models/wlan_security.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal {
namespace {

// Hertz per megahertz; the channel cases are written in Hz.
constexpr std::uint64_t kMHz = 1'000'000;

// The band bounds are inclusive at both ends: 2401 to 2495 MHz, 5150 to 5895 MHz and 5925 to 7125
// MHz. Frequencies in the gaps, such as 5900 MHz, give no band.
TEST(WlanBand, InclusiveBoundsAndGaps) {
  struct Case {
    double mhz;
    std::optional<WlanBand> band;
  };
  const Case cases[] = {
      {2401, WlanBand::Two},  {2495, WlanBand::Two},  {2437, WlanBand::Two},   {5150, WlanBand::Five},
      {5895, WlanBand::Five}, {5925, WlanBand::Six},  {7125, WlanBand::Six},   {2400, std::nullopt},
      {2496, std::nullopt},   {5149, std::nullopt},   {5896, std::nullopt},    {5900, std::nullopt},
      {5924, std::nullopt},   {7126, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto band = wlan_band_from_center_frequency(c.mhz, FrequencyUnit::MHz);
    if (c.band) {
      ASSERT_TRUE(band.has_value()) << c.mhz;
      EXPECT_EQ(*band, *c.band) << c.mhz;
    } else {
      EXPECT_FALSE(band.has_value()) << c.mhz;
    }
  }
  // The input is scaled by its unit first: 5,180,000 kHz is 5180 MHz, in band Five, and 2.412 GHz
  // is 2412 MHz, in band Two.
  EXPECT_EQ(wlan_band_from_center_frequency(5'180'000, FrequencyUnit::kHz), WlanBand::Five);
  EXPECT_EQ(wlan_band_from_center_frequency(2.412, FrequencyUnit::GHz), WlanBand::Two);
  // display gives the band's number in GHz, while name gives the enumerator's name.
  EXPECT_EQ(display(WlanBand::Two), "2.4");
  EXPECT_EQ(display(WlanBand::Six), "6");
  EXPECT_EQ(name(WlanBand::Five), "Five");
}

// Conversion to whole hertz saturates, so a negative value or NaN becomes 0 and 1e30 GHz becomes
// the uint64 maximum. The failure carries that value, and the negative case also logs one Error
// event with a frequency_hz field.
TEST(WlanBand, OutOfBandLogsAndFailsWithSaturatedHertz) {
  tarnwick::log::Capture capture;
  const auto negative = wlan_band_from_center_frequency(-5.0, FrequencyUnit::Hz);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind(), tarnwick::TarnwickError::Kind::OsCommandProgramError);
  EXPECT_NE(negative.error().message().find("Unknown center frequency from Windows API: 0"), std::string::npos)
      << negative.error().message();
  // Exactly one event is expected, since the capture began just before the negative case.
  const auto events = capture.with_message("Unknown center frequency from Windows API");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tarnwick::log::Level::Error);
  EXPECT_EQ(events[0].target, "pal::models::wlan::channel::windows");
  ASSERT_NE(events[0].field("frequency_hz"), nullptr);
  EXPECT_EQ(*events[0].field("frequency_hz"), "0");

  EXPECT_NE(wlan_band_from_center_frequency(std::nan(""), FrequencyUnit::GHz).error().message().find("API: 0"),
            std::string::npos);
  EXPECT_NE(wlan_band_from_center_frequency(1e30, FrequencyUnit::GHz).error().message().find(
                "API: " + std::to_string(std::numeric_limits<std::uint64_t>::max())),
            std::string::npos);
}

// The expected channels follow 5 MHz steps from each band's base: (2437−2407)/5 = 6, (5180−5000)/5
// = 36 and (7115−5950)/5 = 233. In 2.4 GHz, 2482 MHz up to just below 2487 MHz gives 14, while
// 2487 MHz gives 16 by the step.
TEST(WlanChannel, ChannelPlan) {
  struct Case {
    std::uint64_t hz;
    std::uint32_t channel;
  };
  const Case cases[] = {
      {2412 * kMHz, 1},   {2437 * kMHz, 6},   {2472 * kMHz, 13},  {2484 * kMHz, 14},
      {2482 * kMHz, 14},  {2486'999'000, 14}, {2487 * kMHz, 16},  {5180 * kMHz, 36},
      {5500 * kMHz, 100}, {5825 * kMHz, 165}, {5160 * kMHz, 32},  {5975 * kMHz, 5},
      {5955 * kMHz, 1},   {7115 * kMHz, 233}, {2495 * kMHz, 17},
  };
  for (const auto& c : cases) {
    const auto channel = wlan_channel_from_center_frequency(c.hz);
    ASSERT_TRUE(channel.has_value()) << c.hz << ": " << channel.error();
    EXPECT_EQ(*channel, c.channel) << c.hz;
  }
}

// Inside a band but below the base of its formula the unsigned arithmetic would wrap to a huge
// channel number; such frequencies are refused like those in no band.
TEST(WlanChannel, OutOfBandAndBelowFormulaBaseRefused) {
  tarnwick::log::Capture capture;
  // Out of band (2400, 5900, 7126 MHz and 0), or in band but below its lowest channel: below 2412
  // MHz, below 5160 MHz, or below 5950 MHz.
  const std::uint64_t refused[] = {2400 * kMHz, 5900 * kMHz,    7126 * kMHz, 0,           2401 * kMHz,
                                   2411'999'999, 5150 * kMHz, 5159 * kMHz, 5925 * kMHz, 5949'999'999};
  for (const std::uint64_t hz : refused) {
    const auto channel = wlan_channel_from_center_frequency(hz);
    ASSERT_FALSE(channel.has_value()) << hz << " gave " << *channel;
    EXPECT_EQ(channel.error(), "Failed to map Wi-Fi centre frequency to channel: " + std::to_string(hz));
  }
  // Unlike the band lookup, a failed channel lookup logs nothing.
  EXPECT_TRUE(capture.events().empty());
}

// PHY types 1, 2 and 4 through 11 map to modes with the display texts listed; 0, 3, 12 and the
// high values are refused.
TEST(WlanPhyMode, Dot11PhyTypes) {
  const std::pair<std::uint32_t, std::string_view> accepted[] = {
      {1, "802.11fhss"}, {2, "802.11dsss"}, {4, "802.11a"},  {5, "802.11b"},  {6, "802.11g"},
      {7, "802.11n"},    {8, "802.11ac"},   {9, "802.11dmg"}, {10, "802.11ax"}, {11, "802.be"},
  };
  for (const auto& [type, text] : accepted) {
    const auto mode = wlan_phy_mode_from_dot11_phy_type(type);
    ASSERT_TRUE(mode.has_value()) << type;
    EXPECT_EQ(display(*mode), text) << type;
  }
  for (const std::uint32_t type : {0u, 3u, 12u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(wlan_phy_mode_from_dot11_phy_type(type).has_value()) << type;
  }
  EXPECT_EQ(display(WlanPhyMode::None), "None");
}

// Auth algorithms 1 and 5 both map to None, and 0x80000000 and 0xFFFFFFFF map to IHV Proprietary,
// with no log for any known value. 0, 12 and 0x80000001 become Unknown, each with one Warn event
// naming it.
TEST(WlanSecurity, Dot11AuthAlgorithms) {
  tarnwick::log::Capture capture;
  const std::pair<std::uint32_t, std::string_view> known[] = {
      {1, "None"},
      {5, "None"},
      {2, "WEP"},
      {3, "Enterprise"},
      {4, "Personal"},
      {6, "WPA2 Enterprise"},
      {7, "WPA2 Personal"},
      {8, "WPA3 Enterprise 192-bit"},
      {9, "WPA3 Personal"},
      {10, "OWE"},
      {11, "WPA3 Enterprise"},
      {0x80000000u, "IHV Proprietary"},
      {0xFFFFFFFFu, "IHV Proprietary"},
  };
  for (const auto& [algorithm, text] : known) {
    EXPECT_EQ(display(wlan_security_from_dot11_auth_algorithm(algorithm)), text) << algorithm;
  }
  EXPECT_TRUE(capture.events().empty());

  for (const std::uint32_t algorithm : {0u, 12u, 0x80000001u}) {
    EXPECT_EQ(wlan_security_from_dot11_auth_algorithm(algorithm), WlanSecurity::Unknown);
    const auto events = capture.with_message("Unknown security type received from OS: " + std::to_string(algorithm));
    ASSERT_EQ(events.size(), 1u) << algorithm;
    EXPECT_EQ(events[0].level, tarnwick::log::Level::Warn);
    EXPECT_EQ(events[0].target, "pal::models::wlan::security::windows");
  }
}

// The cast walks the enum values 0 to 18 in declaration order, so the names array must list all 19
// in that same order.
TEST(WlanSecurity, EveryValueHasItsName) {
  const std::string_view names[] = {
      "None",           "WEP",           "WPA Personal",   "WPA Personal Mixed",      "WPA2 Personal",
      "Personal",       "Dynamic WEP",   "WPA Enterprise", "WPA Enterprise Mixed",    "WPA2 Enterprise",
      "Enterprise",     "WPA3 Personal", "WPA3 Enterprise", "WPA3 Enterprise 192-bit", "WPA3 Transition",
      "OWE",            "OWE Transition", "IHV Proprietary", "Unknown",
  };
  for (int i = 0; i < 19; ++i) EXPECT_EQ(display(static_cast<WlanSecurity>(i)), names[i]) << i;
}

}  // namespace
}  // namespace pal
