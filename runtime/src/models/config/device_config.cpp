/*
 * Reads and renders the device configuration. read requires the three top-level keys and hands
 * each one to its own reader: the global part, and keyed lists of wired and wireless networks.
 * from_json wraps read for a complete text body, and debug_text renders every part for logs.
 */
#include "runtime/src/models/config/device_config.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// All three keys are required because none carries the false flag.
constexpr json::FieldSpec kDeviceConfigFields[] = {{"global"}, {"ethernet"}, {"wifi"}};

template <class T>
std::string keyed_list_text(const KeyedList<T>& entries) {
  // Each entry renders as a pair of its quoted key and the value's own debug text.
  return debug::list_of(entries, [](const std::pair<std::string, T>& e) {
    return debug::pair(debug::str(e.first), debug_text(e.second));
  });
}

}  // namespace

json::Result<DeviceConfig> DeviceConfig::read(json::Deserializer& d) {
  return reading::record<DeviceConfig>(
      d, "DeviceConfig", kDeviceConfigFields,
      [](DeviceConfig& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.global, DeviceConfigGlobal::read(v));
          case 1: return json::store(out.ethernet, reading::keyed_list_of<DeviceConfigEthernet>(v));
          case 2: return json::store(out.wifi, reading::keyed_list_of<DeviceConfigWifi>(v));
        }
        // Only reached for an index beyond the three fields listed above.
        return {};
      });
}

json::Result<DeviceConfig> DeviceConfig::from_json(std::string_view text) {
  return json::from_str<DeviceConfig>(text, [](json::Deserializer& d) { return DeviceConfig::read(d); });
}

// Every member is held by value, so a copy is a deep one.
DeviceConfig DeviceConfig::clone() const { return *this; }

std::string debug_text(const DeviceConfig& v) {
  return debug::Struct("DeviceConfig")
      .field("global", debug_text(v.global))
      .field("ethernet", keyed_list_text(v.ethernet))
      .field("wifi", keyed_list_text(v.wifi))
      .finish();
}

}  // namespace tarnwick
