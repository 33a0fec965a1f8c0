// JSON value trees for what is assembled member by member before it is written (run contexts,
// issues, diagnostic values). Objects keep their keys in ascending byte order; the text is always
// produced by the compact writer, never by the tree's own dump(), so numbers and escapes come out
// exactly as in everything else the agent writes.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick::json {

using Value = nlohmann::json;

void write_value(Writer& w, const Value& value);
std::string to_text(const Value& value);

}  // namespace tarnwick::json
