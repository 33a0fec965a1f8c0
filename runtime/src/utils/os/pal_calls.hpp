// The platform facts the main loop and the procedure runner read from Pal outside any script, and
// the end of the test cycle's packet capture.
//
// Results:
//   get_wifi_context       the Wi-Fi context, or none when the connected interface is not wireless;
//                          OsCommandProgramError "Could not retrieve Wifi Context: <status>" or
//                          "Failed to parse Wi-Fi signal level: <reason>"
//   get_network_context    the reply's NetworkContext as received (possibly none);
//                          OsCommandProgramError "Could not retrieve Network Interface"
//   get_network_interface  the reply's NetworkInterface as received (possibly none);
//                          NetworkInterfaceError "Failed to retrieve network interface: <status>"
//   end_pcap               stops the capture on the connected interface; the interface look-up's
//                          error unchanged, MissingDefaultNetworkInterface without an interface,
//                          OsCommandProgramError "Couldn't stop PCAP for interface: <name>"
//   get_pcap_between       the capture archive of [start, end] (seconds since the epoch, sent as
//                          they are) on the named interface, or none when the service holds none;
//                          RpcQueryStatusFailure with <status>. Replies up to 100 MiB are accepted.
// <status> is status_text() of the failed call. Nothing is logged or retried. The overloads
// without a Client use the stored channel.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/src/messages.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::utils::os {

using rpc::Client;

asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context(Client client);
asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkContext>>> get_network_context(
    Client client);
asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkInterface>>> get_network_interface(
    Client client);
asio::awaitable<TarnwickResult<void>> end_pcap(Client client);
asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(Client client, std::int64_t start,
                                                                            std::int64_t end,
                                                                            std::string interface_name);

asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context();
asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkContext>>> get_network_context();
asio::awaitable<TarnwickResult<std::optional<::tarnwick::NetworkInterface>>> get_network_interface();
asio::awaitable<TarnwickResult<void>> end_pcap();
asio::awaitable<TarnwickResult<std::optional<std::string>>> get_pcap_between(std::int64_t start, std::int64_t end,
                                                                            std::string interface_name);

// A signed 32-bit decimal: one optional leading sign, then ASCII digits only. The error is the
// reason shown after "Failed to parse Wi-Fi signal level: ".
std::expected<std::int32_t, std::string> parse_signal_level(std::string_view text);

// "2.4", "5" and "6" exactly; any other text is no band.
std::optional<DeviceConfigWifiBand> parse_wifi_band(std::string_view text);

// The runtime's record from the Pal message.
TarnwickResult<models::WiFiContext> wifi_context_from_message(const ::tarnwick::WifiContext& message);

}  // namespace tarnwick::utils::os
