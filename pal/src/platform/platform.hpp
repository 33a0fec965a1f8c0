// The platform facilities one process uses, built once from the settings: the Linux back ends by
// default; tests and demos install fixtures instead. The IP-information cache lives here too, so
// that it is one per process.
#pragma once

#include <memory>

#include "pal/src/settings/platform_settings.hpp"

namespace pal {

namespace windows_wrappers {
class InterfaceListing;
class PowerShellHost;
class DnsAdapterSource;
class AdaptersInfoSource;
class WlanApi;
class PowerApi;
}  // namespace windows_wrappers
namespace ip_info {
class IpInfoCache;
}
namespace device_information {
class BatterySource;
class SystemFacility;
}  // namespace device_information

struct Platform {
  PlatformSettings settings;
  std::shared_ptr<const windows_wrappers::InterfaceListing> interfaces;
  std::shared_ptr<const windows_wrappers::PowerShellHost> powershell;
  std::shared_ptr<const windows_wrappers::DnsAdapterSource> dns;
  std::shared_ptr<const windows_wrappers::AdaptersInfoSource> adapters_info;
  std::shared_ptr<const device_information::BatterySource> batteries;
  std::shared_ptr<const device_information::SystemFacility> system;
  std::shared_ptr<ip_info::IpInfoCache> ip_info_cache;
  // The WLAN service and suspend/resume events, reached through the process's WLAN client
  // (`WindowsApiClient::init` takes them from here).
  std::shared_ptr<windows_wrappers::WlanApi> wlan;
  std::shared_ptr<windows_wrappers::PowerApi> power;

  // Every facility on its Linux back end, reading where `settings` say.
  static std::shared_ptr<Platform> linux_platform(PlatformSettings settings);
};

// The process's platform: the one installed, else the Linux one from the environment, built on
// first use.
std::shared_ptr<const Platform> platform();
void install_platform(std::shared_ptr<const Platform> platform);

}  // namespace pal
