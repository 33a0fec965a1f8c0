/*
 * Opens the settings store and recovers from a store file that no longer decrypts. Any other
 * outcome of the first open is returned unchanged. An undecryptable file is renamed with a seconds
 * suffix and the store is opened again. If the data folder cannot be found or the rename fails,
 * the first error stays the result.
 */
#include "desktop/shell/src/utils/config/settings_store.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::settings_store {
namespace {

constexpr std::string_view kSettingsStoreTarget = "tarnwick_desktop::utils::config::settings_store";
// The encrypted codec's text for a file that fails authentication: a different key, or an altered file.
constexpr std::string_view kSettingsStoreUndecryptable = "failed to decrypt store payload: ";

}  // namespace

std::expected<std::shared_ptr<shell::KeyValueStore>, std::string> open(const AppHandle& app) {
  auto store = app.open_store(kSettingsStoreFile);
  // Only the codec's decryption text starts recovery; a missing file, bad JSON or any other open
  // error passes straight through.
  if (store || !store.error().starts_with(kSettingsStoreUndecryptable)) return store;
  auto dir = app.app_data_dir();
  if (!dir) return store;
  const auto path = *dir / std::string(kSettingsStoreFile);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  auto aside = path;
  // At 1000 seconds since the epoch the file becomes store.json.undecryptable-1000.
  aside += ".undecryptable-" + std::to_string(seconds);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    tarnwick::log::error(kSettingsStoreTarget, "Failed to move the undecryptable settings store aside",
                         {{"error", ec.message()}, {"path", path.string()}});
    return store;
  }
  tarnwick::log::warn(kSettingsStoreTarget, "The settings store could not be decrypted; moved it aside and started a new one",
                      {{"error", store.error()}, {"moved_to", aside.string()}});
  return app.open_store(kSettingsStoreFile);
}

}  // namespace tarnwick_desktop::settings_store
