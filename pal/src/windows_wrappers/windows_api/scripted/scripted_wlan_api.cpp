/*
 * Answers WLAN and power calls from a parsed script. Each call appends a line to calls_ and
 * returns the script's result code for that call, with data taken from the scripted interface.
 * Notifications and power events wait as timed deliveries in a multimap ordered by due time. They
 * are fed by the first notification registration, by each successful scan, and by power
 * registration. The thread started in the constructor pops due entries and runs callbacks without
 * the lock. close_handle waits out any delivery in progress.
 */
#include "pal/src/windows_wrappers/windows_api/scripted/scripted_wlan_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pal::windows_wrappers {
namespace {

// Compares the whole bytes array as well as the length, so bytes past the length also have to
// match.
bool same_ssid(const Dot11Ssid& a, const Dot11Ssid& b) { return a.length == b.length && a.bytes == b.bytes; }

std::string ssid_note(const std::optional<Dot11Ssid>& ssid) {
  if (!ssid) return {};
  // The length is clamped to the maximum so an oversized length cannot read past the array.
  const std::size_t n = std::min<std::size_t>(ssid->length, kDot11SsidMaxLength);
  return " ssid=" + std::string(reinterpret_cast<const char*>(ssid->bytes.data()), n);
}

}  // namespace

std::expected<std::shared_ptr<ScriptedWlanApi>, std::string> ScriptedWlanApi::from_json(std::string_view text) {
  auto script = scripted::parse_world(text);
  if (!script) return std::unexpected(script.error());
  return std::make_shared<ScriptedWlanApi>(std::move(*script));
}

std::expected<std::shared_ptr<ScriptedWlanApi>, std::string> ScriptedWlanApi::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable path fails with a message naming it. Parse errors come from from_json.
  if (!in) return std::unexpected(fmt::format("Cannot read the WLAN fixture {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return from_json(text.str());
}

ScriptedWlanApi::ScriptedWlanApi(scripted::WorldScript script)
    : script_(std::move(script)), thread_([this] { deliver_loop(); }) {}

ScriptedWlanApi::~ScriptedWlanApi() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock so the loop sees it once it wakes, before the join.
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ScriptedWlanApi::record_locked(std::string line) { calls_.push_back(std::move(line)); }

std::vector<std::string> ScriptedWlanApi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool ScriptedWlanApi::open_locked(WlanHandle handle) const { return handle != 0 && open_.contains(handle); }

// Entries with equal due times keep their insertion order in the multimap. The notify makes the
// loop recompute its wait.
void ScriptedWlanApi::schedule_locked(Delivery delivery, std::chrono::milliseconds after) {
  queue_.emplace(std::chrono::steady_clock::now() + after, delivery);
  changed_.notify_all();
}

Win32Error ScriptedWlanApi::open_handle(std::uint32_t, WlanHandle& handle) {
  std::lock_guard lock(mutex_);
  // The call is recorded even when the scripted result makes it fail.
  record_locked("open");
  handle = 0;
  if (script_.open_handle != kErrorSuccess) return script_.open_handle;
  handle = next_handle_++;
  open_[handle] = Registration{};
  return kErrorSuccess;
}

Win32Error ScriptedWlanApi::close_handle(WlanHandle handle) {
  std::unique_lock lock(mutex_);
  record_locked("close");
  if (!open_locked(handle)) return kErrorInvalidHandle;
  open_.erase(handle);
  // No callback of the handle runs once this returns (unless it is called from one).
  if (std::this_thread::get_id() != thread_.get_id()) delivered_.wait(lock, [this] { return !delivering_; });
  return kErrorSuccess;
}

Win32Error ScriptedWlanApi::register_notification(WlanHandle handle, std::uint32_t source_mask, bool,
                                                  WlanNotificationCallback callback) {
  std::lock_guard lock(mutex_);
  record_locked("register");
  if (!open_locked(handle)) return kErrorInvalidHandle;
  if (script_.register_notification != kErrorSuccess) return script_.register_notification;
  open_[handle] = Registration{source_mask, std::move(callback)};
  // Timers start once for the whole world. Registrations after the first one schedule nothing.
  if (!timers_started_) {
    timers_started_ = true;
    for (std::size_t i = 0; i < script_.notifications.size(); ++i) {
      // Each delay is measured from this call.
      if (!script_.notifications[i].after_scan) schedule_locked({false, i}, script_.notifications[i].after);
    }
  }
  return kErrorSuccess;
}

Win32Error ScriptedWlanApi::scan(WlanHandle handle, const WlanInterfaceId& interface_id,
                                 const std::optional<Dot11Ssid>& ssid, std::span<const std::uint8_t>) {
  std::lock_guard lock(mutex_);
  // Recorded before the handle check, so rejected calls appear in calls() too.
  record_locked("scan " + interface_id.name + ssid_note(ssid));
  if (!open_locked(handle)) return kErrorInvalidHandle;
  const auto* interface = script_.find(interface_id.name);
  if (interface == nullptr) return kErrorNotFound;
  const Win32Error code = interface->result("scan");
  if (code != kErrorSuccess) return code;
  // Every successful scan schedules all after-scan entries again, so two scans deliver them twice.
  for (std::size_t i = 0; i < script_.notifications.size(); ++i) {
    if (script_.notifications[i].after_scan) schedule_locked({false, i}, script_.notifications[i].after);
  }
  return kErrorSuccess;
}

WlanBuffer ScriptedWlanApi::get_network_bss_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                                 const std::optional<Dot11Ssid>& ssid, std::uint32_t,
                                                 bool security_enabled) {
  std::lock_guard lock(mutex_);
  record_locked(fmt::format("bss_list {}{}{}", interface_id.name, ssid_note(ssid),
                            ssid ? fmt::format(" secured={}", security_enabled ? 1 : 0) : std::string()));
  if (!open_locked(handle)) return {kErrorInvalidHandle, std::nullopt};
  const auto* interface = script_.find(interface_id.name);
  if (interface == nullptr) return {kErrorNotFound, std::nullopt};
  if (const Win32Error code = interface->result("bss_list"); code != kErrorSuccess) return {code, std::nullopt};
  std::vector<BssListItem> items;
  for (const auto& bss : interface->bss) {
    // With an SSID given, an entry is kept only when both its SSID and its secured flag match.
    if (ssid && (!same_ssid(bss.item.entry.dot11_ssid, *ssid) || bss.secured != security_enabled)) continue;
    items.push_back(bss.item);
  }
  return {kErrorSuccess, encode_bss_list(items)};
}

WlanBuffer ScriptedWlanApi::get_available_network_list(WlanHandle handle, const WlanInterfaceId& interface_id,
                                                       std::uint32_t) {
  std::lock_guard lock(mutex_);
  record_locked("available_networks " + interface_id.name);
  if (!open_locked(handle)) return {kErrorInvalidHandle, std::nullopt};
  const auto* interface = script_.find(interface_id.name);
  if (interface == nullptr) return {kErrorNotFound, std::nullopt};
  if (const Win32Error code = interface->result("available_networks"); code != kErrorSuccess) return {code, std::nullopt};
  return {kErrorSuccess, encode_available_network_list(interface->networks)};
}

WlanBuffer ScriptedWlanApi::query_interface(WlanHandle handle, const WlanInterfaceId& interface_id, std::uint32_t opcode) {
  std::lock_guard lock(mutex_);
  record_locked(fmt::format("query {} {}", interface_id.name, opcode));
  if (!open_locked(handle)) return {kErrorInvalidHandle, std::nullopt};
  const auto* interface = script_.find(interface_id.name);
  if (interface == nullptr) return {kErrorNotFound, std::nullopt};
  if (opcode == kWlanIntfOpcodeCurrentConnection) {
    // Not connected: the state is wrong for the question.
    const Win32Error code = interface->result("current_connection", interface->connection ? kErrorSuccess : kErrorInvalidState);
    // A scripted success with no connection returns success and no payload.
    if (code != kErrorSuccess || !interface->connection) return {code, std::nullopt};
    return {kErrorSuccess, interface->connection->to_bytes()};
  }
  if (opcode == kWlanIntfOpcodeChannelNumber) {
    const Win32Error code = interface->result("channel");
    if (code != kErrorSuccess || !interface->channel) return {code, std::nullopt};
    const std::uint32_t c = *interface->channel;
    // The channel is written as four little-endian bytes, the same layout the nl80211 backend
    // uses.
    return {kErrorSuccess, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                                                     static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)}};
  }
  return {kErrorNotSupported, std::nullopt};
}

// No lock is taken because only the const script is read.
Win32Error ScriptedWlanApi::reason_code_to_string(std::uint32_t reason_code, std::span<char16_t> buffer) {
  const auto it = script_.reason_texts.find(reason_code);
  if (it == script_.reason_texts.end() || buffer.empty()) return kErrorInvalidParameter;
  const std::size_t n = std::min(it->second.size(), buffer.size() - 1);
  std::copy_n(it->second.begin(), n, buffer.begin());
  buffer[n] = u'\0';
  return kErrorSuccess;
}

Win32Error ScriptedWlanApi::register_suspend_resume_notification(PowerEventCallback callback) {
  std::lock_guard lock(mutex_);
  record_locked("register_power");
  if (script_.power_registration != kErrorSuccess) return script_.power_registration;
  power_ = std::move(callback);
  // Each registration schedules every scripted power event again, each delay counted from this
  // call.
  for (std::size_t i = 0; i < script_.power_events.size(); ++i) schedule_locked({true, i}, script_.power_events[i].after);
  return kErrorSuccess;
}

void ScriptedWlanApi::deliver_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping is checked before anything else, so deliveries still queued are dropped.
    if (stopping_) return;
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // The front of the multimap is the earliest due entry.
    const auto due = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // A new schedule_locked can wake this wait early, after which the front is read again.
      changed_.wait_until(lock, due);
      continue;
    }
    // The delivery is copied before erasing so it outlives its queue node.
    const Delivery next = queue_.begin()->second;
    queue_.erase(queue_.begin());
    // The callbacks run without the lock, so they may call back into the world.
    delivering_ = true;
    if (next.power) {
      // Copying the callback lets the delivery run unlocked even if power_ is replaced meanwhile.
      PowerEventCallback callback = power_;
      const std::uint32_t type = script_.power_events[next.index].event_type;
      lock.unlock();
      if (callback) (void)callback(type);
      lock.lock();
    } else {
      const auto& record = script_.notifications[next.index].record;
      std::vector<WlanNotificationCallback> callbacks;
      for (const auto& [handle, registration] : open_) {
        // A record whose source is None reaches only registrations with mask All. Other records
        // need a bit in common with the mask.
        const bool wanted = record.notification_source == kWlanNotificationSourceNone
                                ? registration.mask == kWlanNotificationSourceAll
                                : (registration.mask & record.notification_source) != 0;
        if (registration.callback && wanted) callbacks.push_back(registration.callback);
      }
      lock.unlock();
      for (const auto& callback : callbacks) callback(record);
      lock.lock();
    }
    // Clearing the flag and notifying releases any close_handle waiting for this delivery.
    delivering_ = false;
    delivered_.notify_all();
  }
}

}  // namespace pal::windows_wrappers
