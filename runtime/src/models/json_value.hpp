// JSON value trees the runtime builds and merges (run context, common data, issues). Objects keep
// their keys in ascending byte order, and are written with the compact writer so the uploaded text
// is byte-exact.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::models {

using JsonValue = nlohmann::json;

void write_value(json::Writer& w, const JsonValue& value);
std::string to_json_text(const JsonValue& value);

}  // namespace tarnwick::models
