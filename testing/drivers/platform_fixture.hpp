// The platform a driver's `--platform-fixture FILE` describes: the Linux back ends on the settings
// of the environment (fake sysfs and procfs trees, lease folders), with the interface listing given
// whole and the few paths no variable names. Contract: testing/drivers/README.md.
#pragma once

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"

namespace tarnwick::testing {

inline pal::MacAddress fixture_mac(const nlohmann::json& text) {
  auto mac = pal::network_interface::parse_mac_address(text.get<std::string>());
  if (!mac) throw std::runtime_error("not a hardware address: " + text.get<std::string>());
  return *mac;
}

inline pal::windows_wrappers::Ipv4Address fixture_ipv4(const std::string& text) {
  pal::windows_wrappers::Ipv4Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) throw std::runtime_error("not an IPv4 address: " + text);
  return a;
}

inline pal::windows_wrappers::ListingEntry fixture_entry(const nlohmann::json& j) {
  using namespace pal::windows_wrappers;
  ListingEntry e;
  e.index = j.at("index").get<std::uint32_t>();
  e.name = j.at("name").get<std::string>();
  e.friendly_name = j.value("friendly_name", e.name);
  e.kind = InterfaceKind::from_if_type(j.at("if_type").get<std::uint32_t>());
  if (j.contains("mac")) e.hardware_address = fixture_mac(j["mac"]);
  for (const auto& a : j.value("ipv4", nlohmann::json::array())) {
    const auto text = a.get<std::string>();
    const auto slash = text.find('/');
    if (slash == std::string::npos) throw std::runtime_error("an address needs its prefix length: " + text);
    e.ipv4.push_back({fixture_ipv4(text.substr(0, slash)), static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))});
  }
  if (j.contains("gateway")) {
    GatewayRecord g;
    g.mac_address = fixture_mac(j["gateway"].at("mac"));
    for (const auto& a : j["gateway"].value("ipv4", nlohmann::json::array())) g.ipv4.push_back(fixture_ipv4(a.get<std::string>()));
    e.gateway = std::move(g);
  }
  return e;
}

// Throws std::runtime_error (or nlohmann's errors) on a file it cannot read.
inline std::shared_ptr<pal::Platform> platform_from_fixture(const std::string& path, pal::PlatformSettings settings) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto fixture = nlohmann::json::parse(in);
  if (fixture.contains("resolv_conf")) {
    settings.resolv_conf = fixture["resolv_conf"].get<std::string>();
    settings.resolver_upstream_conf = fixture.value("resolver_upstream_conf", settings.resolv_conf);
  }
  if (fixture.contains("os_release")) settings.os_release = fixture["os_release"].get<std::string>();
  // NetworkManager is not asked unless the fixture names a program for it.
  settings.nmcli = fixture.value("nmcli", std::string());
  auto platform = pal::Platform::linux_platform(settings);
  if (fixture.contains("interfaces")) {
    std::vector<pal::windows_wrappers::ListingEntry> entries;
    for (const auto& e : fixture["interfaces"]) entries.push_back(fixture_entry(e));
    platform->interfaces = std::make_shared<pal::windows_wrappers::FixtureInterfaceListing>(std::move(entries));
  }
  return platform;
}

}  // namespace tarnwick::testing
