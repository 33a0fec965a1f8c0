// A platform on fixtures and a fake sysfs/procfs tree in a temporary folder, and a helper that
// runs one Pal handler in-process.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pal/src/device_information/battery.hpp"
#include "pal/src/device_information/system_facility.hpp"
#include "pal/src/dhcp/dhcp_lease.hpp"
#include "pal/src/ip_info/ip_info.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "pal/src/windows_wrappers/command_runner/linux_powershell_host.hpp"
#include "pal/src/windows_wrappers/command_runner/powershell.hpp"
#include "pal/src/windows_wrappers/dns_servers/dns_servers.hpp"
#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_api.hpp"

namespace pal::testing {

namespace fs = std::filesystem;
using namespace pal::windows_wrappers;

// A folder that is removed with the object.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "pal-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path write(const std::string& relative, const std::string& content) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  fs::path root_;
};

inline ListingEntry entry(std::uint32_t index, std::string name, std::uint32_t if_type, std::optional<GatewayRecord> gateway,
                          std::vector<Ipv4WithPrefix> ipv4 = {{{{10, 0, 0, 5}}, 24}}) {
  ListingEntry e;
  e.index = index;
  e.name = name;
  e.friendly_name = name;
  e.kind = InterfaceKind::from_if_type(if_type);
  e.hardware_address = MacAddress{{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)}};
  e.ipv4 = std::move(ipv4);
  e.gateway = std::move(gateway);
  return e;
}

inline GatewayRecord gateway(std::uint8_t last_mac_byte, Ipv4Address ip = {{10, 0, 0, 1}}) {
  return GatewayRecord{MacAddress{{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, last_mac_byte}}, {ip}, {}};
}

// The fixtures of a test machine; fields may be replaced before `build`.
struct FakeMachine {
  TempTree tree;
  PlatformSettings settings;
  std::vector<ListingEntry> interfaces = {entry(2, "eth0", kIfTypeEthernet, gateway(1))};
  std::map<std::string, ProgramOutput, std::less<>> commands;
  std::expected<std::vector<DnsAdapter>, DnsListingFailure> dns =
      std::vector<DnsAdapter>{DnsAdapter{"eth0", kIfOperStatusUp, {DnsServerAddress{kAfInet, {10, 0, 0, 53}}}}};
  std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> adapters_info = std::vector<AdapterInfo>{};
  // The WLAN service and suspend/resume events (a scripted world, say); none: a machine without.
  std::shared_ptr<WlanApi> wlan;
  std::shared_ptr<PowerApi> power;

  FakeMachine() {
    settings.sysfs_root = (tree.root() / "sys").string();
    settings.procfs_root = (tree.root() / "proc").string();
    settings.os_release = (tree.root() / "os-release").string();
    settings.public_ip_url = "https://127.0.0.1:1/";  // a closed port unless a test starts a server
    settings.public_ip_timeout = std::chrono::milliseconds(5000);
    settings.nmcli.clear();
    tree.write("sys/class/net/eth0/ifindex", "2\n");
  }

  std::shared_ptr<Platform> build() const {
    auto p = std::make_shared<Platform>();
    p->settings = settings;
    p->interfaces = std::make_shared<FixtureInterfaceListing>(interfaces);
    p->powershell = std::make_shared<FixturePowerShellHost>(commands);
    p->dns = std::make_shared<FixtureDnsSource>(dns);
    p->adapters_info = std::make_shared<FixtureAdaptersInfoSource>(adapters_info);
    p->batteries = std::make_shared<device_information::PowerSupplyBatterySource>(settings.sysfs_root);
    p->system = std::make_shared<device_information::SystemFacility>(settings);
    p->ip_info_cache = std::make_shared<ip_info::IpInfoCache>();
    p->wlan = wlan ? wlan : absent_wlan_api();
    p->power = power;
    return p;
  }

  // Installs the machine as the process's platform for the handlers.
  std::shared_ptr<Platform> install() const {
    auto p = build();
    install_platform(p);
    return p;
  }
};

// Runs one handler to completion on an event loop, with a blocking pool beside it.
template <class Call>
auto run_handler(Call call) {
  asio::io_context loop;
  asio::thread_pool pool(2);
  rpc::service::PalService service(pool.get_executor());
  auto result = asio::co_spawn(loop, call(service), asio::use_future);
  loop.run();
  pool.join();
  return result.get();
}

}  // namespace pal::testing
