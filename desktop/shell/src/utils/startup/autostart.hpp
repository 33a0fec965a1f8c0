// Starting the program at logon: an XDG autostart entry, written machine-wide when the user may,
// else in the user's own autostart folder, and rewritten at every start so that it names the
// running executable and is enabled.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick_desktop::utils::startup {

inline constexpr std::string_view kAutostartFileName = "qev-zeruz.desktop";

struct AutostartFolders {
  std::filesystem::path machine;  // the first of $XDG_CONFIG_DIRS (default /etc/xdg) + "/autostart"
  std::filesystem::path user;     // $XDG_CONFIG_HOME (default ~/.config) + "/autostart"
};

// The entry's text: the display name and the executable, quoted for the Exec key.
std::string autostart_entry(std::string_view display_name, const std::filesystem::path& executable);

// Writes the entry (atomically, by rename) into the machine-wide folder, or into the user's when
// the machine-wide one refuses for lack of permission. The path written, or why neither worked.
std::expected<std::filesystem::path, std::string> enable_autostart(const AutostartFolders& folders,
                                                                   std::string_view display_name,
                                                                   const std::filesystem::path& executable);

// The start-up step: finds the running executable and enables the entry; failures are logged, never
// fatal.
void register_autostart(const AutostartFolders& folders, std::string_view display_name);

}  // namespace tarnwick_desktop::utils::startup
