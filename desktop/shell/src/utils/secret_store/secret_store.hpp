// The desktop's secrets, one privileged request per read or write: the vault is opened only by the
// privileged service, which the desktop reaches through its client. Nothing here logs, retries or
// caches; a failure is the client's display text ("Vornhelm is not installed", ...).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/secret_store/secret_access.hpp"
#include "desktop/shell/src/utils/secret_store/vault_path.hpp"

namespace tarnwick_desktop::secret_store {

// The value stored under `key`, nothing when the vault holds none, or the failure's text. Blocks
// the calling thread until the service has answered.
std::expected<std::optional<std::string>, std::string> get_secret(std::string key, const AppHandle& app);

// Stores (or replaces) `value` under `key`; blocks as above.
std::expected<void, std::string> store_secret(std::string key, std::string value, const AppHandle& app);

// The two operations above bound to `app`, for the parts that take any vault.
SecretAccess secret_access(const AppHandle& app);

}  // namespace tarnwick_desktop::secret_store
