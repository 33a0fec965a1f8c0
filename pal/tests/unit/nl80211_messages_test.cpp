// The nl80211 back end's reading of kernel replies and events, on replies in the kernel's wire
// format (laid out as the kernel sends them: this machine has no wireless device to record from).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pal/src/windows_wrappers/windows_api/linux/nl80211_messages.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_notifications.hpp"
#include "pal/src/windows_wrappers/windows_api/scripted/scripted_wlan_api.hpp"

namespace pal::windows_wrappers::nl80211 {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A GET_SCAN dump: CorpNet on 5180 MHz (associated; RSN with PSK, HT and VHT elements), Guest on
// 2437 MHz (open, ERP), then DONE.
const std::vector<std::uint8_t> kScanDump = from_hex("b00000001c00020007000000000000002201000008002e000900000008000300030000000c009900010000000000000080002f800a0001000a1b2c3d4e5f0000080002003c1400000c00030015cd5b070000000006000400640000000600050011040000310006000007436f72704e657401048c12982430140100000fac040100000fac040100000fac0200002d02ef01bf0291590000000800070058e9ffff080009000100000008000a0028000000540000001c000200070000000000000022010000080003000300000038002f800a0001002200000000010000080002008509000006000500010400000e000600000547756573742a0100000008000700c0e0ffff1400000003000200070000000000000000000000");
// A GET_STATION dump: the access point at -58 dBm, transmitting at 866.7 Mbit/s (VHT MCS 9).
const std::vector<std::uint8_t> kStationDump = from_hex("640000001c00020008000000000000001301000008000300030000000a0006000a1b2c3d4e5f00003c00158005000700c60000002400088006000100db21000008000500db210000050006000900000005000700020000000c000e8008000500641900001400000003000200080000000000000000000000");
// Events of the MLME and scan groups.
const std::vector<std::uint8_t> kRoamEvent = from_hex("380000001c00000000000000000000002f01000008000300030000000a0006000a1b2c3d4e6000000d004d000007436f72704e6574000000");
const std::vector<std::uint8_t> kConnectRefused = from_hex("400000001c00000000000000000000002e01000008000300030000000a0006000a1b2c3d4e5f000006004800110000000d004d000007436f72704e6574000000");
const std::vector<std::uint8_t> kDisconnectEvent = from_hex("240000001c00000000000000000000003001000008000300030000000600360003000000");
const std::vector<std::uint8_t> kNewScanResults = from_hex("1c0000001c0000000000000000000000220100000800030003000000");
// An error answer (-ENODEV), which carries the header of the request it answers.
const std::vector<std::uint8_t> kErrorAnswer = from_hex("24000000020000000900000000000000edffffff100000001c0001000900000000000000");

std::vector<ScanBss> scan_results() {
  std::vector<ScanBss> out;
  for (const auto& m : split_messages(kScanDump)) {
    if (auto bss = parse_scan_result(m)) out.push_back(*bss);
  }
  return out;
}

TEST(Nl80211Messages, ScanDumpBecomesBssEntriesAndNetworks) {
  const auto messages = split_messages(kScanDump);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[2].done);
  const auto results = scan_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].associated);
  EXPECT_FALSE(results[1].associated);

  const WlanBssEntry corp = bss_entry_from(results[0]);
  EXPECT_EQ(corp.dot11_bssid.to_string(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(corp.ch_center_frequency, 5180000u);
  EXPECT_EQ(corp.rssi, -58);
  EXPECT_EQ(corp.beacon_period, 100);
  EXPECT_EQ(corp.dot11_bss_phy_type, 8u);  // VHT
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(corp.dot11_ssid.bytes.data()), corp.dot11_ssid.length), "CorpNet");
  EXPECT_EQ(results[0].information_elements.size(), 45u);
  EXPECT_EQ(bss_entry_from(results[1]).dot11_bss_phy_type, 6u);  // ERP on 2.4 GHz

  const auto networks = networks_from(results);
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].dot11_default_auth_algorithm, 7u);  // RSN with PSK
  EXPECT_EQ(networks[1].dot11_default_auth_algorithm, 1u);  // no privacy bit, no RSN: open
  EXPECT_EQ(networks[0].wlan_signal_quality, 84u);
  EXPECT_EQ(auth_algorithm_from_ies({}, 0x0411), 2u);  // privacy without RSN or WPA: WEP

  // The list the facility hands out keeps every entry's elements.
  std::vector<BssListItem> items;
  for (const auto& r : results) items.push_back({bss_entry_from(r), r.information_elements});
  const auto decoded = decode_bss_list(encode_bss_list(items));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].information_elements, results[0].information_elements);
}

TEST(Nl80211Messages, StationAndAssociationMakeTheConnection) {
  std::optional<StationInfo> station;
  for (const auto& m : split_messages(kStationDump)) {
    if (auto s = parse_station(m)) station = s;
  }
  ASSERT_TRUE(station.has_value());
  EXPECT_EQ(station->signal_dbm, -58);
  EXPECT_EQ(station->tx_bitrate_kbps, 866700u);
  EXPECT_EQ(station->rx_bitrate_kbps, 650000u);
  EXPECT_EQ(station->tx_phy_type, 8u);

  const auto connection = connection_from(scan_results()[0], station);
  EXPECT_EQ(connection.dot11_bssid.to_string(), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(connection.tx_rate, 866700u);
  EXPECT_EQ(connection.wlan_signal_quality, 84u);
  EXPECT_EQ(connection.dot11_phy_type, 8u);
  EXPECT_EQ(connection.dot11_auth_algorithm, 7u);
}

TEST(Nl80211Messages, EventsBecomeTheNotificationsTheTrackerReads) {
  auto world = *ScriptedWlanApi::from_json("{}");
  auto kinds = [&](const std::vector<std::uint8_t>& event) {
    std::vector<std::string> out;
    for (const auto& m : split_messages(event)) {
      for (const auto& record : notifications_for_event(m, "wlan0")) {
        EXPECT_EQ(record.interface_id, (WlanInterfaceId{3, "wlan0"}));
        auto parsed = wlan::parse_notification(record, *world);
        EXPECT_TRUE(parsed.has_value());
        if (parsed) out.push_back(wlan::display_text(*parsed));
      }
    }
    return out;
  };
  EXPECT_EQ(kinds(kRoamEvent), (std::vector<std::string>{
                                   "MSM::Roam start:\nCorpNet @ 0A:1B:2C:3D:4E:60\nprofile: CorpNet\nreason: 0",
                                   "MSM::Authenticating:\nCorpNet @ 0A:1B:2C:3D:4E:60\nprofile: CorpNet\nreason: 0",
                                   "MSM::Roam end:\nCorpNet @ 0A:1B:2C:3D:4E:60\nprofile: CorpNet\nreason: 0"}));
  // A refused association (status 17): the attempt starts and ends at once, as a failure.
  const auto refused = kinds(kConnectRefused);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], "ACM::ConnectionStart:\nCorpNet\nreason: 0");
  EXPECT_EQ(refused[2], "ACM::ConnectionComplete:\nCorpNet\nreason: " + std::to_string(kStatusBase + 17));
  EXPECT_EQ(kinds(kDisconnectEvent),
            (std::vector<std::string>{"MSM::Disconnected:\n @ 00:00:00:00:00:00\nprofile: \nreason: 3",
                                      "ACM::Disconnected:\n\nreason: 3"}));
  EXPECT_EQ(kinds(kNewScanResults), (std::vector<std::string>{"Acm(ScanComplete)", "Acm(ScanListRefresh)"}));
  EXPECT_FALSE(reason_text(kStatusBase + 17).empty());
  EXPECT_FALSE(reason_text(kScanServiceUnreachable).empty());
}

TEST(Nl80211Messages, MalformedAndErrorAnswers) {
  const auto messages = split_messages(kErrorAnswer);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].error, -19);
  EXPECT_EQ(messages[0].seq, 9u);
  // A truncated datagram gives the messages before the cut; a cut attribute ends the attributes.
  EXPECT_EQ(split_messages(std::span(kScanDump).first(kScanDump.size() - 30)).size(), 1u);
  const std::vector<std::uint8_t> cut = {8, 0, 3, 0, 3, 0, 0, 0, 12, 0, 6, 0, 1};
  const auto attrs = parse_attributes(cut);
  EXPECT_EQ(attrs.size(), 1u);
  EXPECT_TRUE(parse_scan_result(GenlMessage{}) == std::nullopt);
  EXPECT_EQ(signal_quality_from_dbm(-120), 0u);
  EXPECT_EQ(signal_quality_from_dbm(-40), 100u);
}

}  // namespace
}  // namespace pal::windows_wrappers::nl80211
