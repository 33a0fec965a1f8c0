/*
 * Builds a SecretAccess over a given vault path and client, turning each client failure into its
 * display text.
 */
#include "desktop/shell/src/utils/secret_store/vornhelm_secrets.hpp"

namespace tarnwick_desktop::secret_store {

SecretAccess vornhelm_secret_access(std::string stronghold_path, vornhelm::client::Client client) {
  // The client is moved into one shared const object so that both lambdas, and every copy of the
  // returned SecretAccess, use the same client; the path is copied into each lambda.
  auto shared = std::make_shared<const vornhelm::client::Client>(std::move(client));
  return SecretAccess{
      [shared, stronghold_path](std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
        auto value = shared->get_secret({stronghold_path, std::string(key)});
        if (!value) return std::unexpected(value.error().display());
        return std::move(*value);
      },
      [shared, stronghold_path](std::string_view key, std::string_view value) -> std::expected<void, std::string> {
        auto stored = shared->store_secret({stronghold_path, std::string(key), std::string(value)});
        if (!stored) return std::unexpected(stored.error().display());
        return {};
      },
  };
}

}  // namespace tarnwick_desktop::secret_store
