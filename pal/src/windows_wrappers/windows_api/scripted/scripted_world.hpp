// The parsed form of a scripted WLAN world (see ScriptedWlanApi), apart from its running state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_records.hpp"

namespace pal::windows_wrappers::scripted {

struct ScriptedBss {
  BssListItem item;
  bool secured = true;  // which of the two filtered list calls returns it
};

struct ScriptedInterface {
  std::string name;
  std::uint32_t index = 0;
  std::optional<WlanConnectionAttributes> connection;
  std::optional<std::uint32_t> channel;
  std::vector<ScriptedBss> bss;
  std::vector<WlanAvailableNetwork> networks;
  // Per-call result codes: "scan", "bss_list", "available_networks", "current_connection", "channel".
  std::map<std::string, Win32Error, std::less<>> results;

  Win32Error result(std::string_view call, Win32Error otherwise = kErrorSuccess) const;
};

struct ScriptedNotification {
  bool after_scan = false;  // else after registration
  std::chrono::milliseconds after{0};
  WlanNotificationData record;
};

struct ScriptedPowerEvent {
  std::chrono::milliseconds after{0};
  std::uint32_t event_type = 0;
};

struct WorldScript {
  Win32Error open_handle = kErrorSuccess;
  Win32Error register_notification = kErrorSuccess;
  Win32Error power_registration = kErrorSuccess;
  std::vector<ScriptedInterface> interfaces;
  std::map<std::uint32_t, std::u16string> reason_texts;
  std::vector<ScriptedNotification> notifications;
  std::vector<ScriptedPowerEvent> power_events;

  const ScriptedInterface* find(std::string_view name) const;
};

// The fixture's JSON text read into a script; the failure names the faulty member.
std::expected<WorldScript, std::string> parse_world(std::string_view json_text);

}  // namespace pal::windows_wrappers::scripted
