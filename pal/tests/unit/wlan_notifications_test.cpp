// WLAN notifications: parsing of what the facility delivers, the texts of the records, and the
// callback's publishing on the client's broadcast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_notifications.hpp"
#include "pal/tests/support/log_capture.hpp"
#include "pal/tests/support/wlan_world.hpp"

namespace pal::wlan {
namespace {

using namespace windows_wrappers;
using Kind = WlanNotificationParseError::Kind;

// Little-endian bytes of v, as a notification that carries a single 32-bit word would deliver it.
std::vector<std::uint8_t> word_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The profile name and MAC are fixed so the display texts below can be compared exactly; to_bytes
// produces the layout the facility delivers.
std::vector<std::uint8_t> msm_bytes(std::string_view ssid, std::uint32_t reason) {
  WlanMsmNotificationData d;
  d.profile_name = profile_name_from(u"Lab");
  d.dot11_ssid = dot11_ssid_from(ssid);
  d.dot11_mac_addr = MacAddress{{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
  d.wlan_reason_code = reason;
  return d.to_bytes();
}

std::vector<std::uint8_t> connection_bytes(std::string_view ssid, std::uint32_t reason) {
  WlanConnectionNotificationData d;
  d.dot11_ssid = dot11_ssid_from(ssid);
  d.wlan_reason_code = reason;
  return encode_connection_notification(d);
}

// The interface id is fixed; data defaults to empty for kinds that carry no payload.
WlanNotificationData record(std::uint32_t source, std::uint32_t code, std::vector<std::uint8_t> data = {}) {
  return WlanNotificationData{source, code, WlanInterfaceId{3, "wlan0"}, std::move(data)};
}

// Scripted reason texts used for ScanFail: reason 1 has a plain text, and reason 2 is given as
// UTF-16 units with a lone high surrogate (55296) before 105, so decoding it fails.
struct World {
  std::shared_ptr<ScriptedWlanApi> api = *ScriptedWlanApi::from_json(R"({"reason_texts": {
      "1": "The scan was cancelled.", "2": [72, 55296, 105]}})");
};

// Maps source and code to a debug form or a refusal. A code outside a source's range gives
// InvalidCode, source 0x2 gives InvalidSource, and the sources 0x0, 0x20, 0x40 and 0xFFFF fall
// into Other with a name. A ScanFail whose reason has no text shows "".
TEST(WlanNotificationParse, KindsAndRefusals) {
  World world;
  struct Case {
    std::uint32_t source, code;
    std::vector<std::uint8_t> data;
    std::string debug;  // or the refusal below
    std::optional<Kind> refused;
  };
  const std::vector<Case> cases = {
      {0x10, 9, {}, "Msm(Disassociating)", {}},
      {0x10, 4, {}, "Msm(Connected)", {}},
      {0x10, 8, word_bytes(80), "Msm(SignalQualityChange(80))", {}},
      {0x10, 0, {}, "", Kind::InvalidCode},
      {0x10, 17, {}, "", Kind::InvalidCode},
      {0x8, 7, {}, "Acm(ScanComplete)", {}},
      {0x8, 11, connection_bytes("x", 5), "Acm(ConnectionAttemptFail)", {}},
      {0x8, 26, {}, "Acm(ScanListRefresh)", {}},
      {0x8, 27, {}, "Acm(OperationalStateChange)", {}},
      {0x8, 28, {}, "", Kind::InvalidCode},
      {0x8, 8, word_bytes(1), "Acm(ScanFail(\"The scan was cancelled.\"))", {}},
      {0x8, 8, word_bytes(2), "Acm(ScanFail(\"Invalid UTF-16 string\"))", {}},
      {0x8, 8, word_bytes(99), "Acm(ScanFail(\"\"))", {}},
      {0x4, 2, {}, "Onex(AuthRestarted)", {}},
      {0x4, 4, {}, "", Kind::InvalidCode},
      {0x80, 0x1001, {}, "Hnwk(PeerStateChange)", {}},
      {0x80, 0x1003, {}, "", Kind::InvalidCode},
      {0x0, 5, {}, "Other(UNKNOWN, 5)", {}},
      {0x20, 3, {}, "Other(SECURITY, 3)", {}},
      {0x40, 1, {}, "Other(IHV, 1)", {}},
      {0xFFFF, 9, {}, "Other(ALL, 9)", {}},
      {0x2, 1, {}, "", Kind::InvalidSource},
      // Data shorter than its record is refused, never read past.
      {0x10, 5, std::vector<std::uint8_t>(10), "", Kind::ShortData},
      {0x10, 8, std::vector<std::uint8_t>(3), "", Kind::ShortData},
      {0x8, 10, std::vector<std::uint8_t>(100), "", Kind::ShortData},
      {0x8, 8, {}, "", Kind::ShortData},
  };
  // Labels each failure with its source and code in decimal.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + "/" + std::to_string(c.code));
    // The API is passed in because ScanFail resolves its reason text through it.
    auto parsed = parse_notification(record(c.source, c.code, c.data), *world.api);
    if (c.refused) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, *c.refused);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(debug_text(*parsed), c.debug);
    }
  }
}

// The payload records are decoded and kept in the parsed notification, with ACM success following
// the reason code: 0 means success, and 0x38001 means failure with the code kept.
TEST(WlanNotificationParse, PayloadsAreCopied) {
  World world;
  auto complete = parse_notification(record(0x8, 10, connection_bytes("Lab", 0)), *world.api);
  // Each link is checked before the next one is dereferenced, and ASSERT stops the test at the
  // first link that is missing.
  ASSERT_TRUE(complete && complete->acm() && complete->acm()->data);
  EXPECT_TRUE(complete->acm()->data->operation_success);
  auto failed = parse_notification(record(0x8, 10, connection_bytes("Lab", 0x38001)), *world.api);
  ASSERT_TRUE(failed && failed->acm() && failed->acm()->data);
  EXPECT_FALSE(failed->acm()->data->operation_success);
  EXPECT_EQ(failed->acm()->data->field.wlan_reason_code, 0x38001u);

  auto roam = parse_notification(record(0x10, 5, msm_bytes("Lab", 7)), *world.api);
  ASSERT_TRUE(roam && roam->msm() && roam->msm()->data && roam->msm()->data->field);
  EXPECT_EQ(roam->msm()->data->field->wlan_reason_code, 7u);
  EXPECT_TRUE(roam->is(MsmNotification::Kind::RoamingStart));
}

TEST(WlanNotificationText, DisplayAndDebugForms) {
  World world;
  auto text = [&](std::uint32_t source, std::uint32_t code, std::vector<std::uint8_t> data) {
    auto parsed = parse_notification(record(source, code, std::move(data)), *world.api);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? display_text(*parsed) : std::string();
  };
  // The MSM display form is a kind header, then the SSID @ the MAC in uppercase colon-separated
  // hex, then the profile and reason lines.
  EXPECT_EQ(text(0x10, 5, msm_bytes("Lab", 0)), "MSM::Roam start:\nLab @ 0A:1B:2C:3D:4E:5F\nprofile: Lab\nreason: 0");
  EXPECT_EQ(text(0x10, 10, msm_bytes("\xff", 2)),
            "MSM::Disconnected:\nFailed to parse ssid @ 0A:1B:2C:3D:4E:5F\nprofile: Lab\nreason: 2");
  EXPECT_EQ(text(0x8, 9, connection_bytes("Lab", 0)), "ACM::ConnectionStart:\nLab\nreason: 0");
  // Kinds without a payload display the same as their debug form.
  EXPECT_EQ(text(0x8, 7, {}), "Acm(ScanComplete)");
  // A wrapper with no record displays a fixed placeholder instead of an SSID line.
  EXPECT_EQ(display_text(WlanMsmNotificationDataWrapper{}), "WlanMsmNotificationComparison");

  // A profile name starting with a lone low surrogate gets replacement text, while the zeroed SSID
  // and MAC still give " @ 00:00:00:00:00:00".
  WlanMsmNotificationData bad_profile;
  bad_profile.profile_name[0] = 0xDC00;
  EXPECT_EQ(display_text(WlanMsmNotificationDataWrapper{bad_profile}),
            " @ 00:00:00:00:00:00\nprofile: Invalid UTF-16 profile name\nreason: 0");

  auto quality = parse_notification(record(0x10, 8, word_bytes(80)), *world.api);
  ASSERT_TRUE(quality.has_value());
  // The pretty form nests each level with four spaces and ends every item with a comma.
  EXPECT_EQ(pretty_debug_text(*quality), "Msm(\n    SignalQualityChange(\n        80,\n    ),\n)");
}

// The callback parses each notification and publishes it only if a receiver exists at that moment;
// refused ones are only logged.
TEST(WlanNotificationCallback, PublishesOnlyToPresentReceivers) {
  testing::FakeMachine machine;
  testing::connect_by_wifi(machine);
  testing::start_client(machine, R"({"interfaces": [{"name": "wlan0"}]})");
  testing::LogCapture logs;
  const auto& client = WindowsApiClient::get();

  // Sent before anyone subscribes, so it is dropped at trace level and never queued for later
  // receivers.
  notification_callback(record(0x8, 7));  // nobody listens yet
  EXPECT_TRUE(logs.has_prefix(tarnwick::log::Level::Trace, "Windows notification dropped due to no receivers: "));
  auto receiver = client.subscribe_wlan_notifications();
  notification_callback(record(0x8, 26));
  // The log line counts the receivers, here the single one just subscribed.
  EXPECT_TRUE(logs.has_prefix(tarnwick::log::Level::Trace, "Windows notification sent to 1 receivers: "));
  auto got = receiver.try_recv();
  ASSERT_TRUE(got.has_value());  // the earlier ScanComplete was never queued
  EXPECT_TRUE(got->is(AcmNotification::Kind::ScanListRefresh));
  // Only one notification was queued, so the queue is now empty.
  EXPECT_FALSE(receiver.try_recv().has_value());

  // An invalid code, an invalid source, and 8 bytes where an MSM code-1 record needs 580 are each
  // logged at Warn and never published.
  notification_callback(record(0x10, 17));
  notification_callback(record(0x2, 1));
  notification_callback(record(0x10, 1, std::vector<std::uint8_t>(8)));
  EXPECT_TRUE(logs.has(tarnwick::log::Level::Warn, "Invalid notification code received for source Media Specific Module: code 17"));
  EXPECT_TRUE(logs.has_prefix(tarnwick::log::Level::Warn,
                              " Failed to parse notification data source: WLAN_NOTIFICATION_DATA { NotificationSource: 2,"));
  EXPECT_TRUE(logs.has(tarnwick::log::Level::Warn,
                       "Notification data shorter than its record for source Media Specific Module: code 1, 8 of 580 bytes"));
  // None of the three refused notifications reached the receiver.
  EXPECT_FALSE(receiver.try_recv().has_value());
}

}  // namespace
}  // namespace pal::wlan
