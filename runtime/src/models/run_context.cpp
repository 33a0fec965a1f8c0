/*
 * Builds and renders the network context that a test cycle reports. Context::make folds the
 * platform's interface and network facts into the interface and DHCP sub-records. to_value then
 * flattens everything into one JSON object, and the debug methods render the same records as
 * structured text. Before reporting, a WiFiContext can be checked against the device
 * configuration's Wi-Fi entries to decide whether it is the unmanaged network under test, and
 * anonymise_ssid can replace its identifying names with configured ones.
 */
#include "runtime/src/models/run_context.hpp"

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::models {

namespace {

// Log target for the anonymisation messages below.
constexpr std::string_view kWifiTarget = "tarnwick::models::wifi_context";

std::string opt_str(const std::optional<std::string>& v) {
  return debug::optional_str(v);
}

// An absent value becomes JSON null rather than a missing key, so every optional field written
// through this helper still has its key in the output object.
JsonValue opt_value(const std::optional<std::string>& v) { return v ? JsonValue(*v) : JsonValue(nullptr); }

}  // namespace

std::string NetworkContext::debug() const {
  return debug::Struct("NetworkContext")
      .field("gateway_address", opt_str(gateway_address))
      .field("dns_servers", debug::list_of(dns_servers, [](const std::string& s) { return debug::str(s); }))
      .field("public_ip_address", opt_str(public_ip_address))
      .field("isp", opt_str(isp))
      .field("wired_dot1x_auth_detected", debug::boolean(wired_dot1x_auth_detected))
      .finish();
}

JsonValue NetworkContext::to_diagnostic_value() const {
  JsonValue out = JsonValue::object();
  out["gateway_address"] = opt_value(gateway_address);
  out["dns_servers"] = dns_servers;
  out["public_ip_address"] = opt_value(public_ip_address);
  out["isp"] = opt_value(isp);
  out["wired_dot1x_auth_detected"] = wired_dot1x_auth_detected;
  return out;
}

std::string debug_text(const EthernetContext& v) {
  return debug::Struct("EthernetContext")
      .field("carrier_present", debug::boolean(v.carrier_present))
      .field("duplex_mode", debug::str(v.duplex_mode))
      .field("link_speed_bps", std::to_string(v.link_speed_bps))
      .finish();
}

std::string WiFiContext::debug() const {
  return debug::Struct("WiFiContext")
      .field("ap_name", opt_str(ap_name))
      .field("ssid", debug::str(ssid))
      .field("channel", debug::str(channel))
      .field("band", debug::option(band, [](DeviceConfigWifiBand b) { return debug_text(b); }))
      .field("frequency", opt_str(frequency))
      .field("ap_mac", debug::str(ap_mac))
      .field("bit_rate", debug::str(bit_rate))
      .field("signal_level", std::to_string(signal_level))
      .field("phy_mode", debug::str(phy_mode))
      .finish();
}

// Returns true only when unmanaged testing is enabled, no configured entry matches this SSID by
// its name or its Unicode name, and at least one entry is flagged unmanaged. Example: with entries
// Office (managed) and Guest (flagged), a connection to Cafe gives true and a connection to Office
// gives false.
bool WiFiContext::is_unmanaged_network(const DeviceConfig& config) const {
  if (!config.global.test_unmanaged_networks) return false;
  bool any_unmanaged = false;
  for (const auto& [key, entry] : config.wifi) {
    const auto& s = entry.ssid;
    // Any match ends the search with false, whether or not the matched entry is itself flagged
    // unmanaged.
    if (s.name == ssid || (s.name_unicode && *s.name_unicode == ssid)) return false;
    any_unmanaged = any_unmanaged || s.is_unmanaged_network;
  }
  return any_unmanaged;
}

// Only the first entry flagged unmanaged, in the iteration order of config.wifi, is used, and any
// later flagged entries are ignored.
void WiFiContext::anonymise_ssid(const DeviceConfig& config) {
  const std::pair<std::string, DeviceConfigWifi>* entry = nullptr;
  for (const auto& e : config.wifi) {
    if (e.second.ssid.is_unmanaged_network) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    log::warn(kWifiTarget, "No unmanaged network config with anonymise_ssid found");
    return;
  }
  if (!entry->second.anonymise_ssid) {
    log::trace(kWifiTarget, "SSID anonymisation is disabled, returning early");
    return;
  }
  // An absent AP name stays absent while a present one becomes the fixed placeholder, and the SSID
  // becomes the configured entry's name.
  if (ap_name) ap_name = "Anonymous";
  ssid = entry->second.ssid.name;
}

std::string InterfaceContext::debug() const {
  return debug::Struct("InterfaceContext")
      .field("interface_name", debug::str(interface_name))
      .field("interface_type", debug::str(interface_type))
      .field("operator", debug::str(operator_name))
      .finish();
}

std::string DhcpContext::debug() const {
  return debug::Struct("DhcpContext")
      .field("ip_address", opt_str(ip_address))
      .field("dhcp_server", opt_str(dhcp_server))
      .field("gateway", opt_str(gateway))
      .field("primary_dns", opt_str(primary_dns))
      .field("secondary_dns", opt_str(secondary_dns))
      .finish();
}

// network_context is taken by value so that its gateway can be moved into the DHCP record instead
// of copied.
Context Context::make(std::string global_config_metadata, std::string network_key, const NetworkInterface& interface,
                      std::optional<WiFiContext> wifi_context, std::optional<EthernetContext> ethernet_context,
                      std::string mac_address, NetworkContext network_context) {
  Context c;
  c.global_config_metadata = std::move(global_config_metadata);
  c.network_key = std::move(network_key);
  // The friendly name fills both interface_name and operator_name, and the MAC comes from the
  // separate mac_address argument rather than from the interface.
  c.interface_context = {interface.friendly_name, interface.interface_type, interface.friendly_name};
  c.dhcp_context.ip_address = interface.ip_address;
  c.dhcp_context.gateway = std::move(network_context.gateway_address);
  if (!network_context.dns_servers.empty()) c.dhcp_context.primary_dns = network_context.dns_servers[0];
  if (network_context.dns_servers.size() > 1) c.dhcp_context.secondary_dns = network_context.dns_servers[1];
  c.wifi_context = std::move(wifi_context);
  c.ethernet_context = std::move(ethernet_context);
  c.mac_address = std::move(mac_address);
  return c;
}

// Flattens the sub-records into top-level keys. Wi-Fi keys carry a wifi_ prefix and ethernet keys
// an ethernet_ prefix, and each group is written only when its context is present.
JsonValue Context::to_value() const {
  JsonValue out = JsonValue::object();
  out["global_config_metadata"] = global_config_metadata;
  out["network_key"] = network_key;
  out["interface_name"] = interface_context.interface_name;
  out["interface_type"] = interface_context.interface_type;
  out["operator"] = interface_context.operator_name;
  out["ip_address"] = opt_value(dhcp_context.ip_address);
  out["dhcp_server"] = opt_value(dhcp_context.dhcp_server);
  out["gateway"] = opt_value(dhcp_context.gateway);
  out["primary_dns"] = opt_value(dhcp_context.primary_dns);
  out["secondary_dns"] = opt_value(dhcp_context.secondary_dns);
  if (wifi_context) {
    const WiFiContext& w = *wifi_context;
    out["wifi_ap_name"] = opt_value(w.ap_name);
    out["wifi_ssid"] = w.ssid;
    out["wifi_channel"] = w.channel;
    // The band is written as its wire text, or as null when it is unknown.
    out["wifi_band"] = w.band ? JsonValue(std::string(wire_text(*w.band))) : JsonValue(nullptr);
    out["wifi_frequency"] = opt_value(w.frequency);
    out["wifi_ap_mac"] = w.ap_mac;
    out["wifi_bit_rate"] = w.bit_rate;
    // The level is widened to a signed 64-bit integer before it is stored, so a negative level
    // keeps its sign.
    out["wifi_signal_level"] = static_cast<std::int64_t>(w.signal_level);
    out["wifi_phy_mode"] = w.phy_mode;
  }
  if (ethernet_context) {
    out["ethernet_carrier_present"] = ethernet_context->carrier_present;
    out["ethernet_duplex_mode"] = ethernet_context->duplex_mode;
    out["ethernet_link_speed_bps"] = ethernet_context->link_speed_bps;
  }
  out["mac_address"] = mac_address;
  out["data_version"] = data_version;
  return out;
}

std::string Context::debug() const {
  return debug::Struct("Context")
      .field("global_config_metadata", debug::str(global_config_metadata))
      .field("network_key", debug::str(network_key))
      .field("interface_context", interface_context.debug())
      .field("dhcp_context", dhcp_context.debug())
      .field("wifi_context", debug::option(wifi_context, [](const WiFiContext& w) { return w.debug(); }))
      .field("ethernet_context",
             debug::option(ethernet_context, [](const EthernetContext& e) { return debug_text(e); }))
      .field("mac_address", debug::str(mac_address))
      .field("data_version", debug::str(data_version))
      .finish();
}

}  // namespace tarnwick::models
