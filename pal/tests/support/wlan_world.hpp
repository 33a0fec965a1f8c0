// A test machine connected by Wi-Fi (wlan0, index 3) whose WLAN service is a scripted world, and
// the helpers to start the process's WLAN client on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "pal/src/windows_wrappers/windows_api/scripted/scripted_wlan_api.hpp"
#include "pal/tests/support/fake_platform.hpp"

namespace pal::testing {

// The machine's interface listing: only wlan0 has a gateway (unless a test adds eth0).
inline void connect_by_wifi(FakeMachine& machine) {
  machine.interfaces = {entry(3, "wlan0", kIfTypeWifi, gateway(1))};
  machine.tree.write("sys/class/net/wlan0/ifindex", "3\n");
}

// Installs `machine` with the world of `fixture_json` as its WLAN and power facilities, and
// returns the world (its calls() show what was asked).
inline std::shared_ptr<ScriptedWlanApi> install_world(FakeMachine& machine, const std::string& fixture_json) {
  auto world = ScriptedWlanApi::from_json(fixture_json);
  EXPECT_TRUE(world.has_value()) << (world ? std::string() : world.error());
  if (!world) return nullptr;
  machine.wlan = *world;
  machine.power = *world;
  machine.install();
  return *world;
}

// The same, then the WLAN client initialised on it.
inline std::shared_ptr<ScriptedWlanApi> start_client(FakeMachine& machine, const std::string& fixture_json) {
  auto world = install_world(machine, fixture_json);
  EXPECT_TRUE(WindowsApiClient::init().has_value());
  return world;
}

// A world where wlan0 is associated with CorpNet on channel 36 through 0A:1B:2C:3D:4E:5F.
inline constexpr const char* kCorpNetWorld = R"({
  "interfaces": [{
    "name": "wlan0", "index": 3,
    "connection": {"ssid": "CorpNet", "bssid": "0A:1B:2C:3D:4E:5F", "phy_type": 8, "signal_quality": 55,
                   "tx_rate_kbps": 866700, "auth_algorithm": 7, "profile": "CorpNet"},
    "channel": 36,
    "bss": [
      {"ssid": "CorpNet", "bssid": "0A:1B:2C:3D:4E:60", "rssi": -70, "frequency_khz": 5500000, "secured": false},
      {"ssid": "CorpNet", "bssid": "0A:1B:2C:3D:4E:5F", "rssi": -58, "frequency_khz": 5180000, "ies": "000743 6f 72 70 4e 65 74"},
      {"ssid": "Guest", "bssid": "22:00:00:00:00:01", "rssi": -80, "frequency_khz": 2437000, "secured": false}
    ],
    "networks": [{"ssid": "CorpNet", "auth_algorithm": 7}, {"ssid": "Guest", "auth_algorithm": 1}]
  }]
})";

}  // namespace pal::testing
