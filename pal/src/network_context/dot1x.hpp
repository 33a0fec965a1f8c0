// Whether IEEE 802.1X authentication is switched on in the wired LAN profile of an interface.
#pragma once

#include <string_view>

#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/windows_wrappers/command_runner/powershell.hpp"

namespace pal::network_context {

// Never fails: a failed command is logged and answered with false.
bool is_8021x_enabled(const windows_wrappers::PowerShellHost& host, const network_interface::NetworkInterface& interface);

// Whether some line of the profile listing mentions 802.1X as enabled.
bool lan_profiles_show_8021x_enabled(std::string_view output);

}  // namespace pal::network_context
