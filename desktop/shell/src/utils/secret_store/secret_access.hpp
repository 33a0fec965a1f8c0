// Reading and writing the desktop's secrets one key at a time. The program's access goes through the
// privileged service's vault; tests hand in a map.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_desktop::secret_store {

struct SecretAccess {
  // The value under the key, nothing when none is stored, or the failure's text.
  std::function<std::expected<std::optional<std::string>, std::string>(std::string_view key)> get;
  // Stores (or replaces) the value under the key; the failure's text.
  std::function<std::expected<void, std::string>(std::string_view key, std::string_view value)> store;
};

}  // namespace tarnwick_desktop::secret_store
