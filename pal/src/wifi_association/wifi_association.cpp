/*
 * Answers the association check by asking the network-interface lookup for a connected interface
 * and mapping the outcome to Connected or Disconnected, tracing each step. The interface argument
 * only appears in the trace text, and the error type does nothing here but format its three kinds
 * for display.
 */
#include "pal/src/wifi_association/wifi_association.hpp"

#include "pal/src/network_interface/network_interface.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::wifi_association {
namespace {

constexpr std::string_view wifi_association_log_target = "pal::wifi_association";

}  // namespace

std::string_view wire_text(AssociationStatus status) {
  return status == AssociationStatus::Connected ? "connected" : "disconnected";
}

std::string WifiAssociationError::display() const {
  switch (kind_) {
    case Kind::WifiAssociationFailed: return "Failed to get Association Result";
    case Kind::InterfaceOpenFailure: return "Failed to open interface: " + io_error_;
    case Kind::Unimplemented: return "Unimplemented";
  }
  // Reached only when kind_ holds a value outside the enum; the message is then empty.
  return {};
}

std::expected<AssociationStatus, WifiAssociationError> check_wifi_association(
    const windows_wrappers::InterfaceListing& listing, const std::optional<std::string>& mac_override,
    std::string_view interface_argument) {
  tarnwick::log::trace(wifi_association_log_target,
                       "Ignoring interface argument (" + std::string(interface_argument) +
                           ") and checking if any interface is associated");
  auto connected = network_interface::get_connected_network_interface(listing, mac_override);
  // The lookup gives an expected holding an optional, so a lookup error and "no interface" both
  // fall through to Disconnected and no WifiAssociationError is ever returned.
  if (connected && *connected) {
    tarnwick::log::trace(wifi_association_log_target, "The device is connected to a network.");
    return AssociationStatus::Connected;
  }
  tarnwick::log::trace(wifi_association_log_target, "The device is not connected to a network.");
  return AssociationStatus::Disconnected;
}

}  // namespace pal::wifi_association
