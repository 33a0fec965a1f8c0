/*
 * Builds and holds the process-wide Platform. linux_platform wires every facility to its Linux
 * back end from the settings, or swaps the wireless and power services for a scripted fixture.
 * platform() builds that default lazily from the environment, and install_platform replaces
 * whatever is held. Both go through one mutex, so concurrent first callers wait and only one
 * platform is built.
 */
#include "pal/src/platform/platform.hpp"

#include <mutex>

#include "pal/src/device_information/battery.hpp"
#include "pal/src/device_information/system_facility.hpp"
#include "pal/src/dhcp/linux_lease_source.hpp"
#include "pal/src/ip_info/ip_info.hpp"
#include "pal/src/windows_wrappers/command_runner/linux_powershell_host.hpp"
#include "pal/src/windows_wrappers/dns_servers/dns_servers.hpp"
#include "pal/src/windows_wrappers/interface_listing/linux_interface_listing.hpp"
#include "pal/src/windows_wrappers/windows_api/linux/logind_power_api.hpp"
#include "pal/src/windows_wrappers/windows_api/linux/nl80211_wlan_api.hpp"
#include "pal/src/windows_wrappers/windows_api/scripted/scripted_wlan_api.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal {
namespace {

// Guards g_platform and is held across the lazy build as well as the swap.
std::mutex g_mutex;
std::shared_ptr<const Platform> g_platform;

}  // namespace

std::shared_ptr<Platform> Platform::linux_platform(PlatformSettings settings) {
  auto p = std::make_shared<Platform>();
  p->settings = settings;
  p->interfaces = std::make_shared<windows_wrappers::LinuxInterfaceListing>(settings.sysfs_root, settings.neighbour_wait);
  p->powershell = std::make_shared<windows_wrappers::LinuxPowerShellHost>(settings);
  p->dns = std::make_shared<windows_wrappers::ResolvConfDnsSource>(settings.resolv_conf, settings.resolver_upstream_conf);
  p->adapters_info = std::make_shared<windows_wrappers::LinuxAdaptersInfoSource>(settings);
  p->batteries = std::make_shared<device_information::PowerSupplyBatterySource>(settings.sysfs_root);
  p->system = std::make_shared<device_information::SystemFacility>(settings);
  p->ip_info_cache = std::make_shared<ip_info::IpInfoCache>();
  // With a fixture, the one scripted world serves as both the WLAN service and the power service,
  // so its script drives both.
  if (settings.wlan_fixture) {
    // A scripted world replaces the wireless service; a fixture that does not load leaves the
    // machine without one, as a stopped service would.
    auto world = windows_wrappers::ScriptedWlanApi::from_file(*settings.wlan_fixture);
    if (world) {
      p->wlan = *world;
      p->power = *world;
    } else {
      tarnwick::log::error("pal::platform", "The WLAN fixture could not be read", {{"error", world.error()}});
      p->wlan = windows_wrappers::absent_wlan_api();
      p->power = std::make_shared<windows_wrappers::LogindPowerApi>();
    }
  } else {
    p->wlan = std::make_shared<windows_wrappers::Nl80211WlanApi>(settings);
    p->power = std::make_shared<windows_wrappers::LogindPowerApi>();
  }
  return p;
}

std::shared_ptr<const Platform> platform() {
  std::lock_guard guard(g_mutex);
  // This builds only when nothing is installed. Installing a null pointer makes the next call
  // build from the environment again.
  if (!g_platform) g_platform = Platform::linux_platform(PlatformSettings::from_environment());
  return g_platform;
}

void install_platform(std::shared_ptr<const Platform> platform) {
  std::lock_guard guard(g_mutex);
  // Callers that already hold the previous platform keep it alive through their shared pointer;
  // only later calls to platform() see the new one.
  g_platform = std::move(platform);
}

}  // namespace pal
