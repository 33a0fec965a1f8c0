// The one-line debug text of a Pal or Head message, as log lines embed requests and replies:
// `Name { field: value, .. }` with the short message name, optional values as `Some(..)` or
// `None`, a oneof as `Some(Member(value))`, enumeration values by name in capitalised words and
// numbers without a name as the number. Secret values never appear: they render as a fixed mask.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick_rpc {

std::string debug_text(const google::protobuf::Message& message);

// What a secret value renders as.
inline constexpr std::string_view secret_mask = "<redacted>";

// The debug form of one enumeration value: its name without the enumeration's own prefix
// (ROAM_REASON_), in capitalised words (ETHERNET_WITH_DOT1X_AUTH as EthernetWithDot1xAuth); a
// number without a name as the signed number.
std::string enum_debug_text(const google::protobuf::EnumDescriptor& type, std::int32_t value);

}  // namespace tarnwick_rpc
