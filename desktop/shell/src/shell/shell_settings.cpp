/*
 * Fills ShellSettings from environment variables, each treated as unset when empty. The data
 * folder falls back to one under HOME, and the resource folder is found from the executable's path
 * when no variable names it.
 */
#include "desktop/shell/src/shell/shell_settings.hpp"

#include <cstdlib>

namespace tarnwick_desktop {
namespace {

const char* shell_settings_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

ShellSettings ShellSettings::from_environment() {
  ShellSettings s;
  if (const char* base = shell_settings_env("TARNWICK_PROGRAM_DATA_DIR")) s.program_data_dir = base;
  // The data folder holds the logs and the settings store. XDG's rule: a relative
  // XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = shell_settings_env("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    // Only an absolute XDG_DATA_HOME is used; a relative one falls through to HOME, and with
    // neither set app_data_dir stays empty.
    s.app_data_dir = std::filesystem::path(xdg) / std::string(kApplicationIdentifier);
  } else if (const char* home = shell_settings_env("HOME")) {
    s.app_data_dir = std::filesystem::path(home) / ".local" / "share" / std::string(kApplicationIdentifier);
  }
  if (const char* resources = shell_settings_env("TARNWICK_RESOURCE_DIR")) {
    s.resource_dir = resources;
  } else {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If /proc/self/exe cannot be read, resource_dir stays empty.
    if (!ec) s.resource_dir = default_resource_dir(exe);
  }
  return s;
}

std::filesystem::path ShellSettings::default_resource_dir(const std::filesystem::path& exe) {
  const auto beside = exe.parent_path() / "resources";
  const auto installed = (exe.parent_path() / ".." / "share" / "qev-zeruz").lexically_normal();
  std::error_code ec;
  // For /opt/x/bin/app: /opt/x/share/qev-zeruz is chosen only when /opt/x/bin/resources is not a
  // folder and that one is; otherwise "resources" is returned even if it does not exist.
  if (!std::filesystem::is_directory(beside, ec) && std::filesystem::is_directory(installed, ec)) return installed;
  return beside;
}

}  // namespace tarnwick_desktop
