// The user's folders as the XDG base-directory rules name them. A variable that is unset, empty or
// not an absolute path counts as unset, and the rule's default applies.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick_desktop::utils::startup {

struct XdgFolders {
  std::filesystem::path data_home;                 // $XDG_DATA_HOME, else $HOME/.local/share
  std::filesystem::path config_home;               // $XDG_CONFIG_HOME, else $HOME/.config
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS (':'-separated), else /etc/xdg
  std::filesystem::path runtime_dir;               // $XDG_RUNTIME_DIR; empty when unset

  // Empty paths where neither the variable nor HOME gives one.
  static XdgFolders from_environment();

  // The application's data folder (logs, the settings store): data_home/<application id>.
  std::filesystem::path data_dir(std::string_view application_id) const;
  // The application's configuration folder (the ".env" file): config_home/<application id>.
  std::filesystem::path config_dir(std::string_view application_id) const;
};

}  // namespace tarnwick_desktop::utils::startup
