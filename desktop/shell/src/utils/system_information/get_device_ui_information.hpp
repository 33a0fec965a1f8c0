// The device facts the window's statistics page shows, every value already formatted as text.
#pragma once

#include <optional>
#include <string>

namespace tarnwick_desktop {

struct DeviceUiInformation {
  std::optional<std::string> ip_address;
  std::optional<std::string> mac_address;
  std::optional<std::string> gateway_address;
  std::optional<std::string> primary_dns_server;
  std::optional<std::string> secondary_dns_server;
  std::optional<std::string> public_ip_address;
  std::optional<std::string> isp;
  std::optional<std::string> computer_name;
  std::optional<std::string> os_version;
  std::optional<std::string> ssid;
  std::optional<std::string> signal;
  std::optional<std::string> phy_mode;
  std::optional<std::string> security;
  std::optional<std::string> mcs_index;
  std::optional<std::string> channel;
  std::optional<std::string> build_environment;
  std::optional<std::string> backend_environment;
  std::optional<std::string> device_uid;
  std::optional<std::string> band;  // the display form: "2.4", "5" or "6"
  std::optional<std::string> ap_mac;

  // The compact answer to the front end: all twenty camel-case keys in declaration order, an absent
  // value as null.
  std::string to_json() const;

  bool operator==(const DeviceUiInformation&) const = default;
};

}  // namespace tarnwick_desktop
