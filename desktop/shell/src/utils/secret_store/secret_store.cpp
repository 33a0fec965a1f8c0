/*
 * Binds the vault operations to the application: each call builds its own client, addresses the
 * vault folder that vault_path derives from the app's settings, and turns a client error into its
 * display text.
 */
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"

#include "desktop/vornhelm/src/client/client.hpp"

namespace tarnwick_desktop::secret_store {

std::expected<std::optional<std::string>, std::string> get_secret(std::string key, const AppHandle& app) {
  // A new client per call, so nothing is kept between calls.
  vornhelm::client::Client client;
  auto value = client.get_secret({vault_path(app), std::move(key)});
  if (!value) return std::unexpected(value.error().display());
  return std::move(*value);
}

std::expected<void, std::string> store_secret(std::string key, std::string value, const AppHandle& app) {
  vornhelm::client::Client client;
  auto stored = client.store_secret({vault_path(app), std::move(key), std::move(value)});
  if (!stored) return std::unexpected(stored.error().display());
  return {};
}

// Both lambdas capture app by value, so the returned SecretAccess does not depend on the caller's
// reference staying alive.
SecretAccess secret_access(const AppHandle& app) {
  return SecretAccess{
      [app](std::string_view key) { return get_secret(std::string(key), app); },
      [app](std::string_view key, std::string_view value) {
        return store_secret(std::string(key), std::string(value), app);
      },
  };
}

}  // namespace tarnwick_desktop::secret_store
