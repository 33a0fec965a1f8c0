// The desktop shell's folders: where the privileged service keeps the vault for every user, and the
// user's own application data folder (the settings store, the legacy state files). Read once from
// the environment when the application is built; tests pass their own record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick_desktop {

// The application identifier: the name of the program's folder under each base folder.
inline constexpr std::string_view kApplicationIdentifier = "com.zelvo.ostrelnet.qev.zeruz.desktop";

struct ShellSettings {
  // TARNWICK_PROGRAM_DATA_DIR: the machine-wide data folder, the same for every user. The
  // privileged service reads the same variable, so both agree on the vault's folder.
  std::string program_data_dir = "/var/lib";
  // $XDG_DATA_HOME (else $HOME/.local/share) / the application identifier; empty when neither is
  // set, and every lookup of it then fails.
  std::filesystem::path app_data_dir;
  // TARNWICK_RESOURCE_DIR ($RESOURCE: the files installed with the program, which the About page
  // reads): default "resources" beside the executable, or "../share/qev-zeruz" beside it when only
  // that exists (an installed program).
  std::filesystem::path resource_dir;

  static ShellSettings from_environment();
  // The default resource folder for the executable at `exe`.
  static std::filesystem::path default_resource_dir(const std::filesystem::path& exe);
};

}  // namespace tarnwick_desktop
