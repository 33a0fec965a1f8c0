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
  // XDG's rule: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = shell_settings_env("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    s.app_data_dir = std::filesystem::path(xdg) / std::string(kApplicationIdentifier);
  } else if (const char* home = shell_settings_env("HOME")) {
    s.app_data_dir = std::filesystem::path(home) / ".config" / std::string(kApplicationIdentifier);
  }
  return s;
}

}  // namespace tarnwick_desktop
