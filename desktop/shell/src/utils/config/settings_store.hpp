// The desktop's settings store: "store.json" in the application data folder, through the
// application's store plugin (the encrypted codec in the program).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"

namespace tarnwick_desktop::settings_store {

inline constexpr std::string_view kSettingsStoreFile = "store.json";

// The open store, or why it could not be opened. A file that no longer decrypts under the
// current key (its key went with the vault) is renamed to "store.json.undecryptable-<seconds>" with
// a warning, and a new, empty store is started in its place: keeping it would leave the settings
// unusable for good, and the renamed file is still there for anyone who has the old key.
std::expected<std::shared_ptr<shell::KeyValueStore>, std::string> open(const AppHandle& app);

}  // namespace tarnwick_desktop::settings_store
