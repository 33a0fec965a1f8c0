#include "runtime/src/runtimes/qev/packet_capture.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::runtimes::qev {
namespace {

using testing::FakeCapture;
using testing::FakeUploads;
using testing::FakeVault;
using testing::Journal;
using testing::run_sync;

DeviceConfig config_with(std::optional<bool> enabled, std::optional<std::string> mode, bool unmanaged_entry,
                         bool prevent) {
  DeviceConfig c;
  c.global.pcap_configuration.pcap_enabled = enabled;
  c.global.pcap_configuration.pcap_mode = std::move(mode);
  c.global.test_unmanaged_networks = true;
  DeviceConfigWifi managed;
  managed.ssid.name = "Office";
  c.wifi.emplace_back("office", managed);
  if (unmanaged_entry) {
    DeviceConfigWifi u;
    u.ssid.name = "any";
    u.ssid.is_unmanaged_network = true;
    u.prevent_packet_capture = prevent;
    c.wifi.emplace_back("unmanaged", u);
  }
  return c;
}

models::WiFiContext wifi_on(std::string ssid) {
  models::WiFiContext w;
  w.ssid = std::move(ssid);
  return w;
}

TEST(CaptureDecision, FollowsTheTable) {
  struct Case {
    const char* name;
    std::optional<bool> enabled;
    std::optional<std::string> mode;
    std::optional<std::string> ssid;  // none: no Wi-Fi context
    bool unmanaged_entry;
    bool prevent;
    bool capture;
  };
  const std::vector<Case> cases = {
      {"enabled absent", std::nullopt, std::nullopt, "Office", false, false, false},
      {"disabled", false, "full", "Office", false, false, false},
      {"mode off", true, "off", "Office", false, false, false},
      {"mode Off is not off", true, "Off", "Office", false, false, true},
      {"mode absent", true, std::nullopt, "Office", false, false, true},
      {"no wifi context", true, "full", std::nullopt, true, true, true},
      {"managed network", true, "full", "Office", true, true, true},
      {"unmanaged allowed", true, "full", "Cafe", true, false, true},
      {"unmanaged prevented", true, "full", "Cafe", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    FakeCapture capture(j);
    auto config = config_with(c.enabled, c.mode, c.unmanaged_entry, c.prevent);
    std::optional<models::WiFiContext> wifi;
    if (c.ssid) wifi = wifi_on(*c.ssid);
    log::Capture logs;
    bool run = run_sync(decide_capture(config, wifi, capture));
    EXPECT_EQ(run, c.capture);
    // A cycle without capture always stops one that may still run.
    EXPECT_EQ(j, c.capture ? Journal{} : Journal{"endPcap"});
    EXPECT_EQ(logs.with_message("PCAP will not run this cycle").size(), c.capture ? 0u : 1u);
  }
}

TEST(CaptureDecision, FailedStopIsLoggedAndTheDecisionStands) {
  Journal j;
  FakeCapture capture(j);
  capture.end_fails = true;
  log::Capture logs;
  EXPECT_FALSE(run_sync(decide_capture(config_with(false, {}, false, false), {}, capture)));
  auto errors = logs.with_message("Error stopping PCAP");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].field("err"), nullptr);
}

TEST(StoredOnDemandMoment, ReadsOnlyPlainUnsignedDecimal) {
  EXPECT_EQ(parse_stored_moment("1700000000"), 1700000000u);
  EXPECT_EQ(parse_stored_moment("+5"), 5u);
  EXPECT_EQ(parse_stored_moment("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "12a", "-1", " 1", "18446744073709551616", "1e3"}) {
    EXPECT_EQ(parse_stored_moment(bad), std::nullopt) << bad;
  }
}

struct OnDemandFixture : ::testing::Test {
  Journal j;
  FakeVault vault{j};
  FakeUploads uploads{j};
  std::shared_ptr<OnDemandRetrievals> retrievals = std::make_shared<OnDemandRetrievals>();
  const std::uint64_t now = 1'800'000'000;
  utils::ManualWallClock wall{std::chrono::system_clock::time_point{std::chrono::seconds(now)}};

  Journal run(std::optional<std::uint64_t> moment) {
    j.clear();
    DeviceConfig c;
    c.global.pcap_configuration.on_demand_pcap = moment;
    run_sync(handle_on_demand_capture(c, vault, uploads, retrievals, wall));
    return j;
  }
};

TEST_F(OnDemandFixture, ExpiresAtExactlyOneHour) {
  log::Capture logs;
  EXPECT_EQ(run(now - 3600), Journal{});
  EXPECT_EQ(logs.with_message(fmt::format("On-demand PCAP timestamp ({}) is more than expiry cutoff ({}), skipping upload.",
                                          now - 3600, now - 3600))
                .size(),
            1u);
  EXPECT_EQ(run(now - 3599), (Journal{"GetSecret last_on_demand_pcap_timestamp", "spawn_pcap_retrieval 1799996401"}));
  EXPECT_EQ(run(std::nullopt), Journal{});
}

TEST_F(OnDemandFixture, ComparesWithTheLastUploadedMoment) {
  const std::uint64_t t = now - 10;
  vault.secrets[kLastOnDemandPcapKey] = std::to_string(t);
  EXPECT_EQ(run(t), Journal{"GetSecret last_on_demand_pcap_timestamp"});
  EXPECT_EQ(run(t + 1).back(), fmt::format("spawn_pcap_retrieval {}", t + 1));
  for (const char* unreadable : {"", "abc", "99999999999999999999"}) {
    retrievals = std::make_shared<OnDemandRetrievals>();
    vault.secrets[kLastOnDemandPcapKey] = unreadable;
    EXPECT_EQ(run(t).back(), fmt::format("spawn_pcap_retrieval {}", t)) << unreadable;
  }
  vault.get_secret_fails = true;
  log::Capture logs;
  EXPECT_EQ(run(t + 5), Journal{"GetSecret last_on_demand_pcap_timestamp"});
  EXPECT_EQ(logs.with_message("Failed to retrieve last on-demand PCAP time").size(), 1u);
}

TEST_F(OnDemandFixture, ARetrievalInProgressIsNotStartedAgain) {
  const std::uint64_t t = now - 60;
  EXPECT_EQ(run(t).back(), fmt::format("spawn_pcap_retrieval {}", t));
  EXPECT_EQ(run(t), Journal{"GetSecret last_on_demand_pcap_timestamp"});
  ASSERT_EQ(uploads.retrievals.size(), 1u);
  // The retrieval ended without storing its moment (a failed upload): the next cycle tries again.
  uploads.retrievals[0].second();
  EXPECT_EQ(run(t).back(), fmt::format("spawn_pcap_retrieval {}", t));
}

}  // namespace
}  // namespace tarnwick::runtimes::qev
