// The network a test cycle runs on, as the runtime holds it and adds it to what scripts emit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/json_value.hpp"

namespace tarnwick::models {

// The platform facts as the runtime receives them from the platform layer's context calls.
struct NetworkInterface {
  std::string name;
  std::string mac_address;
  std::optional<std::string> ip_address;
  std::string friendly_name;
  std::string interface_type;  // "ethernet" or "wifi"
};

struct NetworkContext {
  std::optional<std::string> gateway_address;
  std::vector<std::string> dns_servers;
  std::optional<std::string> public_ip_address;
  std::optional<std::string> isp;
  bool wired_dot1x_auth_detected = false;

  std::string debug() const;
  // Keys sorted: dns_servers, gateway_address, isp, public_ip_address, wired_dot1x_auth_detected.
  JsonValue to_diagnostic_value() const;
};

struct EthernetContext {
  bool carrier_present = false;
  std::string duplex_mode;
  std::uint64_t link_speed_bps = 0;
};

// The runtime's own record of the Wi-Fi connection.
struct WiFiContext {
  std::optional<std::string> ap_name;
  std::string ssid;
  std::string channel;
  std::optional<DeviceConfigWifiBand> band;
  std::optional<std::string> frequency;
  std::string ap_mac;
  std::string bit_rate;
  std::int32_t signal_level = 0;
  std::string phy_mode;

  bool operator==(const WiFiContext&) const = default;
  std::string debug() const;

  // Whether this network is tested as the configuration's unmanaged network.
  bool is_unmanaged_network(const DeviceConfig& config) const;
  // Replaces the SSID (and a present AP name) when the unmanaged entry asks for anonymisation.
  void anonymise_ssid(const DeviceConfig& config);
};

struct InterfaceContext {
  std::string interface_name;
  std::string interface_type;
  std::string operator_name;  // "operator"; always the interface name
  std::string debug() const;
};

struct DhcpContext {
  std::optional<std::string> ip_address;
  std::optional<std::string> dhcp_server;
  std::optional<std::string> gateway;
  std::optional<std::string> primary_dns;
  std::optional<std::string> secondary_dns;
  std::string debug() const;
};

struct Context {
  std::string global_config_metadata;
  std::string network_key;
  InterfaceContext interface_context;
  DhcpContext dhcp_context;
  std::optional<WiFiContext> wifi_context;
  std::optional<EthernetContext> ethernet_context;
  std::string mac_address;
  std::string data_version = "2";

  static Context make(std::string global_config_metadata, std::string network_key,
                      const NetworkInterface& interface, std::optional<WiFiContext> wifi_context,
                      std::optional<EthernetContext> ethernet_context, std::string mac_address,
                      NetworkContext network_context);

  // One flat object, keys sorted; the Wi-Fi and ethernet members only when present, prefixed.
  JsonValue to_value() const;
  std::string debug() const;
};

std::string debug_text(const EthernetContext& v);

}  // namespace tarnwick::models
