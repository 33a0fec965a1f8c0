// Whether the machine is on a network at all: the answer of CheckWifiAssociation. Any connected
// interface counts, an Ethernet one included; the interface named by the caller is not looked at.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pal/src/windows_wrappers/interface_listing/interface_listing.hpp"

namespace pal::wifi_association {

enum class AssociationStatus { Connected, Disconnected };
// "connected" or "disconnected", as the reply carries it.
std::string_view wire_text(AssociationStatus status);

class WifiAssociationError {
 public:
  enum class Kind { WifiAssociationFailed, InterfaceOpenFailure, Unimplemented };
  WifiAssociationError(Kind kind, std::string io_error = {}) : kind_(kind), io_error_(std::move(io_error)) {}
  Kind kind() const { return kind_; }
  // "Failed to get Association Result", "Failed to open interface: <io error>", "Unimplemented".
  std::string display() const;

 private:
  Kind kind_;
  std::string io_error_;
};

// Never fails: a failed lookup of the connected interface answers Disconnected.
std::expected<AssociationStatus, WifiAssociationError> check_wifi_association(
    const windows_wrappers::InterfaceListing& listing, const std::optional<std::string>& mac_override,
    std::string_view interface_argument);

}  // namespace pal::wifi_association
