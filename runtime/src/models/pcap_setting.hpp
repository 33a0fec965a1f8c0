// Whether a packet capture is uploaded for a new issue, from the configuration's capture settings.
#pragma once

#include <string_view>

#include "runtime/src/models/config/global.hpp"

namespace tarnwick::models {

enum class PcapSetting { Light, Full, None };

// None unless capture is enabled; then "light" or "full" exactly, anything else None.
PcapSetting pcap_setting(const PcapConfiguration& configuration);
std::string_view debug_text(PcapSetting setting);

}  // namespace tarnwick::models
