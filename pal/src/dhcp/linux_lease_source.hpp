// The adapter-information list on Linux: every interface of sysfs, with the DHCP lease found for
// it in networkd's lease files, dhclient's lease files, or NetworkManager's DHCP facts. Times a
// source lacks are derived: obtained = expiry - lease time (networkd: obtained is when the lease
// file was written, expiry = obtained + lifetime).
#pragma once

#include "pal/src/dhcp/dhcp_lease.hpp"
#include "pal/src/settings/platform_settings.hpp"

namespace pal::windows_wrappers {

class LinuxAdaptersInfoSource final : public AdaptersInfoSource {
 public:
  explicit LinuxAdaptersInfoSource(PlatformSettings settings) : settings_(std::move(settings)) {}
  std::expected<std::vector<AdapterInfo>, AdaptersInfoFailure> adapters() const override;

 private:
  PlatformSettings settings_;
};

struct LeaseFacts {
  std::string server;
  std::int64_t obtained = 0;
  std::int64_t expires = 0;
};

// dhclient's lease file: the last lease of `interface` that names a server and an expiry.
std::optional<LeaseFacts> parse_dhclient_leases(std::string_view text, std::string_view interface);
// networkd's per-index lease file; `written` is the file's modification time.
std::optional<LeaseFacts> parse_networkd_lease(std::string_view text, std::int64_t written);
// `nmcli -t -f DHCP4 device show <interface>` output.
std::optional<LeaseFacts> parse_nmcli_dhcp4(std::string_view text);

}  // namespace pal::windows_wrappers
