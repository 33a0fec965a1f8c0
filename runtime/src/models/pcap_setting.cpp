/*
 * Maps the capture configuration to a capture setting and names each setting for debug output.
 */
#include "runtime/src/models/pcap_setting.hpp"

namespace tarnwick::models {

PcapSetting pcap_setting(const PcapConfiguration& configuration) {
  // An absent pcap_enabled counts as disabled, so pcap_mode is only looked at when capture is on.
  if (!configuration.pcap_enabled.value_or(false)) return PcapSetting::None;
  const std::string mode = configuration.pcap_mode.value_or("none");
  if (mode == "light") return PcapSetting::Light;
  if (mode == "full") return PcapSetting::Full;
  return PcapSetting::None;
}

std::string_view debug_text(PcapSetting setting) {
  switch (setting) {
    case PcapSetting::Light: return "Light";
    case PcapSetting::Full: return "Full";
    case PcapSetting::None: return "None";
  }
  return "None";
}

}  // namespace tarnwick::models
