// The one-line debug text of a Pal or Head message, as log lines embed requests and replies:
// `Name { field: value, .. }` with the short message name, optional values as `Some(..)` or
// `None`, a oneof as `Some(Member(value))`, enumeration values by name in capitalised words and
// numbers without a name as the number. Secret values never appear: they render as a fixed mask.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tarnwick_rpc {

std::string debug_text(const google::protobuf::Message& message);

// How much of a message a bounded debug text shows: each text (and bytes value) cut to
// `text_bytes` (a text with " [cut]", a bytes value with how many bytes were left out), and each
// repeated field's list ended, with how many items were left out, before it exceeds `list_bytes`.
struct DebugTextLimits {
  std::size_t text_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t list_bytes = std::numeric_limits<std::size_t>::max();
};
std::string debug_text(const google::protobuf::Message& message, const DebugTextLimits& limits);

// What a secret value renders as.
inline constexpr std::string_view secret_mask = "<redacted>";

// The debug form of one enumeration value: its name without the enumeration's own prefix
// (ROAM_REASON_), in capitalised words (ETHERNET_WITH_DOT1X_AUTH as EthernetWithDot1xAuth); a
// number without a name as the signed number.
std::string enum_debug_text(const google::protobuf::EnumDescriptor& type, std::int32_t value);

}  // namespace tarnwick_rpc
