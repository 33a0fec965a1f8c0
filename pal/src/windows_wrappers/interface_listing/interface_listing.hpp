// The interface-listing facility: one entry per network adapter, in the system's order, with the
// items the connected-interface rule reads. A gateway record is given only for an adapter that is
// up, has an IPv4 default gateway and an IPv4 address, and whose gateway's hardware address was
// resolved to a non-zero value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "pal/src/device_information/mac_address.hpp"

namespace pal::windows_wrappers {

// IANA ifType numbers the platform layer tells apart.
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeWifi = 71;

enum class InterfaceType { Ethernet, Wifi, Other };

struct InterfaceKind {
  InterfaceType type = InterfaceType::Other;
  std::uint32_t if_type = 0;  // the raw IANA number
  static InterfaceKind from_if_type(std::uint32_t if_type);
  // "Ethernet", "Wifi", or "Other(<n>)".
  std::string name() const;
  bool operator==(const InterfaceKind&) const = default;
};

struct Ipv4Address {
  std::array<std::uint8_t, 4> bytes{};
  std::string to_string() const;  // dotted decimal
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;  // RFC 5952
  bool operator==(const Ipv6Address&) const = default;
};

struct Ipv4WithPrefix {
  Ipv4Address address;
  std::uint8_t prefix_length = 0;
  bool operator==(const Ipv4WithPrefix&) const = default;
};

struct GatewayRecord {
  MacAddress mac_address;
  std::vector<Ipv4Address> ipv4;
  std::vector<Ipv6Address> ipv6;
  bool operator==(const GatewayRecord&) const = default;
};

struct ListingEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> friendly_name;
  InterfaceKind kind;
  std::optional<MacAddress> hardware_address;
  std::vector<Ipv4WithPrefix> ipv4;
  std::optional<GatewayRecord> gateway;
  bool operator==(const ListingEntry&) const = default;
};

// `ListingEntry { index: 2, name: "eth0", .. }`
std::string debug_text(const ListingEntry& entry);

class InterfaceListing {
 public:
  virtual ~InterfaceListing() = default;
  // The adapters in the system's order; a failed enumeration is an empty list.
  virtual std::vector<ListingEntry> list() const = 0;
};

// A listing given whole, for tests and demos.
class FixtureInterfaceListing final : public InterfaceListing {
 public:
  explicit FixtureInterfaceListing(std::vector<ListingEntry> entries) : entries_(std::move(entries)) {}
  std::vector<ListingEntry> list() const override { return entries_; }

 private:
  std::vector<ListingEntry> entries_;
};

}  // namespace pal::windows_wrappers
