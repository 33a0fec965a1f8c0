// Moves the state that earlier versions kept in two plain files of the application data folder into
// the secret vault: "DATA.pem" (the device's private key) becomes the secret "private_key", and
// "program_state.json" (the provisioned device) becomes its four secrets. Runs at every start, before
// the systems; a run that finds neither file only logs. It keeps no marker: what a failed run left is
// taken up again at the next start from the files that remain.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/secret_store/secret_access.hpp"

namespace tarnwick_desktop::utils::migrations::program_state_to_stronghold {

inline constexpr std::string_view kPrivateKeyFile = "DATA.pem";
inline constexpr std::string_view kProgramStateFile = "program_state.json";
inline constexpr std::string_view kPrivateKeySecret = "private_key";

// The application data folder, looked up afresh before each file operation; the lookup may fail.
using DataDirLookup = std::function<std::expected<std::filesystem::path, std::string>()>;

// Success, or the failure that ended the run (the caller fails the program's start with it).
std::expected<void, std::string> migrate(const secret_store::SecretAccess& secrets, const DataDirLookup& data_dir);
std::expected<void, std::string> migrate(const AppHandle& app);

}  // namespace tarnwick_desktop::utils::migrations::program_state_to_stronghold
