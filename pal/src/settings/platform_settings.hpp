// What a deployment or a test may change about where the platform layer reads its facts. Filled
// once at start from the environment and passed in; tests build records directly.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pal {

struct PlatformSettings {
  // Roots of the kernel's trees, so the Linux back ends run on fake trees in tests.
  std::string sysfs_root = "/sys";      // TARNWICK_SYSFS_ROOT
  std::string procfs_root = "/proc";    // TARNWICK_PROCFS_ROOT
  // Folders searched for DHCP lease files (networkd's per-index files, dhclient's *.lease[s]).
  std::vector<std::string> lease_dirs = {"/run/systemd/netif/leases", "/var/lib/dhcp", "/var/lib/dhclient"};  // TARNWICK_LEASE_DIR, ':'-separated
  // The resolver configuration, and the upstream list read when it names only a local stub.
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolver_upstream_conf = "/run/systemd/resolve/resolv.conf";
  // The distribution's identification (PRETTY_NAME, VERSION_ID).
  std::string os_release = "/etc/os-release";
  // The public IP-information service, asked over HTTPS with certificate verification.
  std::string public_ip_url = "https://ipinfo.io/";  // TARNWICK_PUBLIC_IP_URL
  std::optional<std::string> extra_ca_file;          // TARNWICK_EXTRA_CA_FILE
  std::chrono::milliseconds public_ip_timeout{5000};
  std::size_t public_ip_max_body = 64 * 1024;
  // The hardware-address override of the connected interface; none when unset.
  std::optional<std::string> mac_address_override;  // TARNWICK_MAC_ADDRESS_OVERRIDE
  // The hardware-model override of the system identity.
  std::optional<std::string> hardware_model_override;  // QEV_ZERUZ_HARDWARE_MODEL
  // How long the gateway's hardware address may take to resolve.
  std::chrono::milliseconds neighbour_wait{1500};
  // The bound on every external program the platform layer runs.
  std::chrono::milliseconds command_timeout{10000};
  // The program (absolute path) and argument that open the location settings.
  std::string location_opener = "/usr/bin/xdg-open";                // TARNWICK_LOCATION_OPENER
  std::string location_opener_argument = "settings://location";     // TARNWICK_LOCATION_OPENER_ARG
  // A scripted WLAN world (JSON) in place of the machine's wireless interfaces; see the README.
  std::optional<std::string> wlan_fixture;  // TARNWICK_WLAN_FIXTURE
  // How long an AP scan waits for the scan list to be refreshed before it lists what the
  // system holds; whole seconds 1 to 600.
  std::chrono::milliseconds ap_scan_wait{10000};  // TARNWICK_AP_SCAN_WAIT_SECS
  // NetworkManager's command-line client, where the machine runs it.
  std::string nmcli = "/usr/bin/nmcli";

  // Defaults overridden by the TARNWICK_... variables above (and QEV_ZERUZ_HARDWARE_MODEL).
  static PlatformSettings from_environment();
};

}  // namespace pal
