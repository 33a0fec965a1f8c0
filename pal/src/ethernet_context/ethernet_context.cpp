/*
 * Describes the wired link of the connected interface for the RPC layer. get_ethernet_context
 * finds the connected interface and returns none unless it is Ethernet. Then
 * get_connected_net_adapter runs the PowerShell adapter query, reads its JSON and picks the
 * adapter by friendly name. from_net_adapter converts that record, and ethernet_context_to_rpc
 * copies the result into the message. Link speed is kept as the index of an exact match in
 * kSpeeds.
 */
#include "pal/src/ethernet_context/ethernet_context.hpp"

#include <algorithm>
#include <array>

#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/windows_wrappers/command_runner/powershell.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::ethernet_context {
namespace {

// The index order must follow EthernetLinkSpeed, because the enum value is the index: Gbps2_5 is
// 3, giving 2,500,000,000.
constexpr std::array<std::uint64_t, 6> kSpeeds = {10000000ULL, 100000000ULL, 1000000000ULL,
                                                  2500000000ULL, 5000000000ULL, 10000000000ULL};
constexpr std::string_view kAdapterTarget = "pal::windows_wrappers::types::net_adapter";

}  // namespace

std::uint64_t bits_per_second(EthernetLinkSpeed speed) { return kSpeeds[static_cast<std::size_t>(speed)]; }

std::expected<EthernetContext, tarnwick::TarnwickError> from_net_adapter(NetAdapterWrapper a) {
  using tarnwick::TarnwickError;
  // Only interface type 6 is accepted, and a missing duplex mode or speed is an error rather than
  // a default.
  if (a.interface_type != 6)
    return std::unexpected(TarnwickError::network_interface_error("Invalid interface type to create EthernetContext: " + pretty_debug_text(a)));
  if (!a.duplex_mode)
    return std::unexpected(TarnwickError::network_interface_error(
        "Cannot create ethernet context from NetAdapter (missing duplex mode): " + pretty_debug_text(a)));
  if (!a.transmit_link_speed)
    return std::unexpected(TarnwickError::network_interface_error(
        "Cannot create ethernet context from NetAdapter (missing link speed): " + pretty_debug_text(a)));
  // The speed must equal one entry exactly: 1,000,000,000 gives index 2, Gbps1, while
  // 2,000,000,000 is an unrecognized speed.
  const auto it = std::ranges::find(kSpeeds, *a.transmit_link_speed);
  if (it == kSpeeds.end())
    return std::unexpected(TarnwickError::network_interface_error("Unrecognized ethernet link speed: " + std::to_string(*a.transmit_link_speed)));
  // The Unknown and Disconnected carrier states both become false.
  return EthernetContext{a.carrier_present == MediaConnectState::Connected, *a.duplex_mode,
                         static_cast<EthernetLinkSpeed>(it - kSpeeds.begin())};
}

std::expected<std::optional<NetAdapterWrapper>, tarnwick::TarnwickError> get_connected_net_adapter(const Platform& platform) {
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  // Here a failed interface look-up yields none rather than an error.
  if (!interface || !*interface) return std::optional<NetAdapterWrapper>{};
  tarnwick::log::trace(kAdapterTarget, "Getting net adapter from connected interface: " + network_interface::pretty_debug_text(**interface));
  auto output = windows_wrappers::run_command(*platform.powershell, windows_wrappers::kGetNetAdapter);
  if (!output) return std::unexpected(std::move(output.error()));
  auto adapters = read_net_adapters(*output);
  if (!adapters) return std::unexpected(tarnwick::TarnwickError::invalid_json_data_emitted(adapters.error()));
  tarnwick::log::debug(kAdapterTarget, "Retrieved net adapter: " + pretty_debug_text(*adapters));
  // The first adapter whose name exactly equals the interface's friendly name is taken.
  for (auto& a : *adapters)
    if (a.interface_friendly_name == (*interface)->friendly_name) return std::optional<NetAdapterWrapper>{std::move(a)};
  return std::optional<NetAdapterWrapper>{};
}

std::expected<std::optional<EthernetContext>, tarnwick::TarnwickError> get_ethernet_context(const Platform& platform) {
  auto interface = network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  if (!interface) return std::unexpected(std::move(interface.error()));
  if (!*interface) return std::optional<EthernetContext>{};
  // A connected interface that is not Ethernet is a normal none, logged at trace level only.
  if ((*interface)->interface_type.type != windows_wrappers::InterfaceType::Ethernet) {
    tarnwick::log::trace("pal::ethernet_context::platforms::windows",
                         "Connected interface is not Ethernet, skipping Ethernet context retrieval: " +
                             network_interface::debug_text(**interface));
    return std::optional<EthernetContext>{};
  }
  // get_connected_net_adapter looks up the connected interface again itself, so the adapter is
  // matched against that second result.
  auto adapter = get_connected_net_adapter(platform);
  if (!adapter) return std::unexpected(std::move(adapter.error()));
  if (!*adapter) return std::optional<EthernetContext>{};
  // A matched adapter that cannot be converted, for example one with an unlisted speed, is an
  // error rather than none.
  auto context = from_net_adapter(std::move(**adapter));
  if (!context) return std::unexpected(std::move(context.error()));
  return std::optional<EthernetContext>{*context};
}

tarnwick::EthernetContext ethernet_context_to_rpc(const EthernetContext& c) {
  tarnwick::EthernetContext out;
  out.set_carrier_present(c.carrier_present);
  // Duplex goes out as lower-case "full" or "half", and speed in bits per second.
  out.set_duplex_mode(c.duplex_mode == DuplexMode::Full ? "full" : "half");
  out.set_link_speed_bps(bits_per_second(c.link_speed));
  return out;
}

}  // namespace pal::ethernet_context
