/*
 * Checks the Wi-Fi field parsers. A signal level is accepted only as an optional sign and decimal
 * digits that fit a signed 32-bit integer, and each refusal has its own reason text: empty input,
 * a bad character, or a value too large or too small. A band maps from one of three exact strings.
 * Converting a message fails with the signal level's reason, wrapped in an OS command failure.
 */
#include <gtest/gtest.h>

#include "runtime/src/utils/os/pal_calls.hpp"

namespace tarnwick::utils::os {
namespace {

TEST(SignalLevel, ParsesOnlyPlainSigned32BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
    const char* reason;
  };
  // Leading spaces, units and doubled signs are all bad characters. Twenty digits followed by "x"
  // report a bad character, not an overflow.
  const Case cases[] = {
      {"-67", -67, ""},
      {"+5", 5, ""},
      {"0", 0, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-67 dBm", std::nullopt, "invalid digit found in string"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"+-5", std::nullopt, "invalid digit found in string"},
      {"2147483648", std::nullopt, "number too large to fit in target type"},
      {"-2147483649", std::nullopt, "number too small to fit in target type"},
      {"99999999999999999999x", std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_signal_level(c.text);
    if (c.value) {
      // On an unexpected refusal the reason is printed with the input.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.reason) << c.text;
    }
  }
}

TEST(WifiContextFromMessage, MapsBandsExactlyAndFailsOnTheSignalLevel) {
  EXPECT_EQ(parse_wifi_band("2.4"), DeviceConfigWifiBand::Two);
  EXPECT_EQ(parse_wifi_band("5"), DeviceConfigWifiBand::Five);
  EXPECT_EQ(parse_wifi_band("6"), DeviceConfigWifiBand::Six);
  // Trailing spaces, "5.0", a comma and the empty string are all refused; there is no numeric
  // match.
  for (const char* other : {"2.4 ", "5.0", "60", "", "2,4"}) EXPECT_FALSE(parse_wifi_band(other)) << other;

  ::tarnwick::WifiContext message;
  message.set_signal_level("-67 dBm");
  // The band is also invalid, yet the reported error names the signal level.
  message.set_band("nonsense");
  auto failed = wifi_context_from_message(message);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "OS command program failure - Failed to parse Wi-Fi signal level: invalid digit found in string");
}

}  // namespace
}  // namespace tarnwick::utils::os
