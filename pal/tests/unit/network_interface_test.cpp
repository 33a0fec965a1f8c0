// The connected-interface rule, the hardware-address override and the gRPC form of the record.
#include <gtest/gtest.h>

#include "pal/src/network_interface/network_interface.hpp"
#include "pal/tests/support/fake_platform.hpp"

namespace pal::network_interface {
namespace {

using namespace pal::testing;

// Runs the selection with no MAC override. A listing with no qualifying interface is still a
// success that holds an empty optional, so the helper maps that case to nullopt.
std::optional<std::string> chosen_name(std::vector<ListingEntry> entries) {
  auto result = get_connected_network_interface(FixtureInterfaceListing(std::move(entries)), std::nullopt);
  EXPECT_TRUE(result.has_value());
  if (!result || !*result) return std::nullopt;
  return (*result)->name;
}

TEST(ConnectedInterface, SelectionRule) {
  // Wired wins over Wi-Fi wherever it stands; between two of a kind the first listed wins.
  EXPECT_EQ(chosen_name({entry(3, "wlan0", kIfTypeWifi, gateway(1)), entry(2, "eth0", kIfTypeEthernet, gateway(2))}), "eth0");
  EXPECT_EQ(chosen_name({entry(2, "eth0", kIfTypeEthernet, gateway(1)), entry(4, "eth1", kIfTypeEthernet, gateway(2))}), "eth0");
  // A wired adapter without a resolved gateway is passed over in favour of a Wi-Fi adapter that
  // has one.
  EXPECT_EQ(chosen_name({entry(2, "eth0", kIfTypeEthernet, std::nullopt), entry(3, "wlan0", kIfTypeWifi, gateway(1))}), "wlan0");
  // A Wi-Fi adapter whose gateway did not resolve, a tunnel with a gateway, a zero gateway MAC: none.
  EXPECT_EQ(chosen_name({entry(3, "wlan0", kIfTypeWifi, std::nullopt)}), std::nullopt);
  // A tunnel, type 131, is never chosen, even when it has a gateway.
  EXPECT_EQ(chosen_name({entry(5, "tun0", 131, gateway(1))}), std::nullopt);
  GatewayRecord zero = gateway(1);
  zero.mac_address = MacAddress{};
  EXPECT_EQ(chosen_name({entry(2, "eth0", kIfTypeEthernet, zero)}), std::nullopt);
  GatewayRecord no_address = gateway(1);
  no_address.ipv4.clear();
  // A gateway with no IPv4 address disqualifies the interface, just as an all-zero gateway MAC
  // does.
  EXPECT_EQ(chosen_name({entry(2, "eth0", kIfTypeEthernet, no_address)}), std::nullopt);
  EXPECT_EQ(chosen_name({}), std::nullopt);
}

TEST(ConnectedInterface, RecordFields) {
  GatewayRecord gw = gateway(9, {{192, 168, 1, 1}});
  gw.ipv6.push_back(Ipv6Address{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  auto e = entry(7, "eth0", kIfTypeEthernet, gw, {{{{10, 0, 0, 5}}, 24}, {{{10, 0, 0, 6}}, 24}});
  e.friendly_name.reset();
  auto record = NetworkInterface::from_listing_entry(e, std::nullopt);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->friendly_name, "eth0");
  EXPECT_EQ(record->ip_address->to_string(), "10.0.0.5");
  EXPECT_EQ(record->gateway_ip_address->to_string(), "192.168.1.1");
  EXPECT_EQ(record->gateway_mac_address->to_string(), "0A:0B:0C:0D:0E:09");
  EXPECT_EQ(record->index, 7u);

  e.hardware_address.reset();
  auto missing = NetworkInterface::from_listing_entry(e, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // A missing hardware address is reported as a generic error, not a MAC parsing error.
  EXPECT_EQ(missing.error().message(), "Internal API error");
}

TEST(ConnectedInterface, MacOverride) {
  const auto e = entry(2, "eth0", kIfTypeEthernet, gateway(1));
  // Dashes, colons or no separator, in either case, all normalise to upper-case hex with colons.
  // The override replaces only the interface's own MAC.
  for (const char* text : {"00-1A-2B-3C-4D-5E", "001a2b3c4d5e", "00:1A:2B:3C:4D:5E"}) {
    auto record = NetworkInterface::from_listing_entry(e, std::string(text));
    ASSERT_TRUE(record.has_value()) << text;
    EXPECT_EQ(record->mac_address.to_string(), "00:1A:2B:3C:4D:5E") << text;
    EXPECT_EQ(record->gateway_mac_address->to_string(), "0A:0B:0C:0D:0E:01") << "the gateway's MAC is never overridden";
    EXPECT_EQ(network_interface_to_rpc(*record)->mac_address(), "00:1A:2B:3C:4D:5E");
  }
  // Length is counted in bytes and checked before the digits. The input ending in "5é" has 17
  // characters but 18 bytes, so it fails on length, while "0G..." has the right length and fails
  // on the digit.
  const std::pair<const char*, const char*> failures[] = {
      {"", "invalid length"}, {"00:1A:2B:3C:4D", "invalid length"}, {"0G:1A:2B:3C:4D:5E", "invalid digit"},
      {"00:1a:2b:3c:4d:5\xC3\xA9", "invalid length"}, {"00:1A:2B:3C:4D:5E:", "invalid length"}};
  for (auto [text, message] : failures) {
    auto record = NetworkInterface::from_listing_entry(e, std::string(text));
    ASSERT_FALSE(record.has_value()) << text;
    EXPECT_EQ(record.error().kind(), tarnwick::TarnwickError::Kind::MacAddressParsingError);
    EXPECT_EQ(record.error().message(), message) << text;
  }
}

TEST(ConnectedInterface, GrpcForm) {
  // The entry has an empty address list, so the message has no ip_address. entry(3, ...) puts its
  // index in the last byte of the MAC.
  auto wifi = NetworkInterface::from_listing_entry(entry(3, "wlan0", kIfTypeWifi, gateway(1), {}), std::nullopt);
  auto message = network_interface_to_rpc(*wifi);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->interface_type(), "wifi");
  EXPECT_FALSE(message->has_ip_address());
  EXPECT_EQ(message->mac_address(), "02:00:00:00:00:03");

  auto tunnel = NetworkInterface::from_listing_entry(entry(5, "tun0", 131, gateway(1)), std::nullopt);
  // A tunnel record can still be built, but its conversion to the RPC form is refused with the
  // type shown as Other(131).
  auto refused = network_interface_to_rpc(*tunnel);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Failure to retrieve the Network Interface: Unknown interface type: Other(131)");
}

}  // namespace
}  // namespace pal::network_interface
