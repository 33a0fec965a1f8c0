// The interface listing on Linux: links, addresses, default routes and neighbours through
// rtnetlink, the wireless marker from sysfs. An Ethernet-framed link with a wireless directory is
// Wi-Fi (71), without one Ethernet (6). A link is up when its operstate is up, or unknown with a
// carrier. The gateway's hardware address is resolved actively (a neighbour entry is asked for and
// awaited for a bounded time); only a usable, non-zero entry counts.
#pragma once

#include <chrono>
#include <string>

#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"

namespace pal::windows_wrappers {

class LinuxInterfaceListing final : public InterfaceListing {
 public:
  LinuxInterfaceListing(std::string sysfs_root, std::chrono::milliseconds neighbour_wait)
      : sysfs_root_(std::move(sysfs_root)), neighbour_wait_(neighbour_wait) {}
  std::vector<ListingEntry> list() const override;

 private:
  std::string sysfs_root_;
  std::chrono::milliseconds neighbour_wait_;
};

}  // namespace pal::windows_wrappers
