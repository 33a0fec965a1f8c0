// The runtime's records build their JSON as value trees; see runtime/src/utils/json_value.hpp.
#pragma once

#include <string>

#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::models {

using JsonValue = json::Value;

inline void write_value(json::Writer& w, const JsonValue& value) { json::write_value(w, value); }
inline std::string to_json_text(const JsonValue& value) { return json::to_text(value); }
// The text of a value a script sent, as a log line or an error text repeats it: at most
// utils::kDataBytesEchoed bytes of it, and no more written than that.
inline std::string to_json_echo(const JsonValue& value) { return json::to_text_cut(value, utils::kDataBytesEchoed); }

}  // namespace tarnwick::models
