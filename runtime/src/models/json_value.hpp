// The runtime's records build their JSON as value trees; see runtime/src/utils/json_value.hpp.
#pragma once

#include <string>

#include "runtime/src/utils/json_value.hpp"

namespace tarnwick::models {

using JsonValue = json::Value;

inline void write_value(json::Writer& w, const JsonValue& value) { json::write_value(w, value); }
inline std::string to_json_text(const JsonValue& value) { return json::to_text(value); }

}  // namespace tarnwick::models
