// The command runner's host on Linux: it answers the queries the platform layer asks from Linux
// facts, written in the shapes the callers parse.
// - the adapter query: one record per interface of sysfs (loopback left out): "Name" the interface
//   name, "DriverVersion" the driver module's version or "" when the driver has none, "FullDuplex"
//   from the duplex file (null when unknown), "TransmitLinkSpeed" the speed in bit/s (null when the
//   link is down or the speed unknown), "MediaConnectState" 1 with carrier, 2 without, 0 when
//   unknown, "InterfaceType" 6 for Ethernet, 71 for Wi-Fi (a wireless directory), 24 loopback, 1 other;
// - the computer information: "CsName" the host name, "OsName" the distribution's PRETTY_NAME,
//   "CsModel" the DMI product name; the manufacturer: the DMI system vendor;
// - the wired LAN profiles: NetworkManager's active connection of the interface, "802.1X : Enabled"
//   when it carries 802-1x settings, else "Disabled".
// Any other command exits 1 with a message on standard error.
#pragma once

#include "pal/src/settings/platform_settings.hpp"
#include "pal/src/windows_wrappers/command_runner/powershell.hpp"

#include <optional>
#include <string_view>

namespace pal::windows_wrappers {

class LinuxPowerShellHost final : public PowerShellHost {
 public:
  explicit LinuxPowerShellHost(PlatformSettings settings) : settings_(std::move(settings)) {}
  std::expected<ProgramOutput, std::error_code> execute(const std::string& script) const override;

  std::string net_adapters_json() const;
  std::string computer_info_json() const;

 private:
  ProgramOutput lan_profiles(const std::string& interface) const;
  PlatformSettings settings_;
};

// The value of `key` in an os-release file, unquoted.
std::optional<std::string> os_release_value(const std::string& path, std::string_view key);

}  // namespace pal::windows_wrappers
