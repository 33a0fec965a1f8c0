// Small helpers for the JSON forms the platform layer's records take.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pal {

// A text field that may be absent: the text, or null.
inline nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace pal
