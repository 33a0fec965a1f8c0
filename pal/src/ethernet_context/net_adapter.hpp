// One network adapter as the adapter query reports it, and the reader of the query's output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace pal::ethernet_context {

enum class DuplexMode { Half, Full };
enum class MediaConnectState { Unknown, Connected, Disconnected };

struct NetAdapterWrapper {
  std::string interface_guid;           // "InterfaceGuid"
  std::string driver_version;           // "DriverVersion"
  std::string interface_friendly_name;  // "Name"
  std::optional<DuplexMode> duplex_mode;          // "FullDuplex": true, false or null
  MediaConnectState carrier_present = MediaConnectState::Unknown;  // "MediaConnectState"
  std::optional<std::uint64_t> transmit_link_speed;  // "TransmitLinkSpeed", bits per second
  std::uint32_t interface_type = 0;                  // "InterfaceType", IANA number
  bool operator==(const NetAdapterWrapper&) const = default;
};

std::string_view name(DuplexMode mode);
std::string_view name(MediaConnectState state);

// Multi-line debug form: the type name and " {", one indented line per field, "}".
std::string pretty_debug_text(const NetAdapterWrapper& adapter);
std::string pretty_debug_text(const std::vector<NetAdapterWrapper>& adapters);

// The query's output: an array of adapters, or a lone adapter object (what the query writes when
// the machine has exactly one adapter), read as a list of one.
tarnwick::json::Result<std::vector<NetAdapterWrapper>> read_net_adapters(std::string_view output);

}  // namespace pal::ethernet_context
