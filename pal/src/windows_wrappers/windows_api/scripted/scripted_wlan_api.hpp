// A scripted WLAN world read from a JSON fixture (`TARNWICK_WLAN_FIXTURE`): the result code of
// every call, each interface's connection, channel, BSS entries (information elements in hex)
// and available networks, reason texts, and a script of notifications and power events that a
// thread of the world's own delivers on a timer (from the registration) or after each scan. The
// format is in pal/README.md.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/src/windows_wrappers/windows_api/scripted/scripted_world.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"

namespace pal::windows_wrappers {

class ScriptedWlanApi final : public WlanApi, public PowerApi {
 public:
  // Fails with a text naming what is wrong with the fixture.
  static std::expected<std::shared_ptr<ScriptedWlanApi>, std::string> from_json(std::string_view text);
  static std::expected<std::shared_ptr<ScriptedWlanApi>, std::string> from_file(const std::string& path);
  explicit ScriptedWlanApi(scripted::WorldScript script);
  ~ScriptedWlanApi() override;
  ScriptedWlanApi(const ScriptedWlanApi&) = delete;
  ScriptedWlanApi& operator=(const ScriptedWlanApi&) = delete;

  Win32Error open_handle(std::uint32_t client_version, WlanHandle& handle) override;
  Win32Error close_handle(WlanHandle handle) override;
  Win32Error register_notification(WlanHandle handle, std::uint32_t source_mask, bool ignore_duplicate,
                                   WlanNotificationCallback callback) override;
  Win32Error scan(WlanHandle handle, const WlanInterfaceId& interface_id, const std::optional<Dot11Ssid>& ssid,
                  std::span<const std::uint8_t> ie_data) override;
  WlanBuffer get_network_bss_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                  const std::optional<Dot11Ssid>& ssid, std::uint32_t bss_type,
                                  bool security_enabled) override;
  WlanBuffer get_available_network_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                        std::uint32_t flags) override;
  WlanBuffer query_interface(WlanHandle handle, const WlanInterfaceId& interface_id, std::uint32_t opcode) override;
  Win32Error reason_code_to_string(std::uint32_t reason_code, std::span<char16_t> buffer) override;

  Win32Error register_suspend_resume_notification(PowerEventCallback callback) override;

  // What the world was asked, in order, for tests: "open", "register", "scan wlan0",
  // "scan wlan0 ssid=Lab", "bss_list wlan0 ssid=Lab secured=1", "query wlan0 7", ...
  std::vector<std::string> calls() const;

 private:
  struct Delivery {
    bool power = false;
    std::size_t index = 0;  // into the script's notifications or power events
  };
  struct Registration {
    std::uint32_t mask = 0;
    WlanNotificationCallback callback;
  };

  void deliver_loop();
  void schedule_locked(Delivery delivery, std::chrono::milliseconds after);
  bool open_locked(WlanHandle handle) const;
  void record_locked(std::string line);

  const scripted::WorldScript script_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable delivered_;
  WlanHandle next_handle_ = 1;
  std::map<WlanHandle, Registration> open_;
  bool timers_started_ = false;
  PowerEventCallback power_;
  std::multimap<std::chrono::steady_clock::time_point, Delivery> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::vector<std::string> calls_;
  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace pal::windows_wrappers
