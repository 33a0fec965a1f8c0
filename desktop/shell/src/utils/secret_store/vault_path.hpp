// Where the privileged service keeps the secret vault: one folder per application under the
// machine-wide data folder, the same for every user and every start.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_desktop {
class AppHandle;
}

namespace tarnwick_desktop::secret_store {

// The vault folder: `base` with the application identifier as one more path component.
std::string vault_path(std::string_view base, std::string_view application_identifier);

// The application's vault folder: its program data folder (a shell setting) and its identifier.
// A new text on every call.
std::string vault_path(const AppHandle& app);

}  // namespace tarnwick_desktop::secret_store
