// Where the privileged service keeps the secret vault: one folder per application under the
// machine-wide data folder, the same for every user and every start.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_desktop::secret_store {

// The machine-wide data folder, fixed when the program is built; built on first use and kept for
// the life of the process. Never taken from the environment.
const std::string& program_data_dir();

// The vault folder: the data folder with the application identifier as one more path component.
// A new text on every call.
std::string vault_path(std::string_view application_identifier);

}  // namespace tarnwick_desktop::secret_store
