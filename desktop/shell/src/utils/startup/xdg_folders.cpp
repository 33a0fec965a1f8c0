/*
 * Reads the XDG base-directory variables and applies their defaults, accepting only values that
 * start with '/'.
 */
#include "desktop/shell/src/utils/startup/xdg_folders.hpp"

#include <cstdlib>
#include <string>

namespace tarnwick_desktop::utils::startup {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value is rejected here, so "relative/dir" in XDG_DATA_HOME falls
  // back to HOME's default.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path below_home(const char* relative) {
  auto home = absolute_env("HOME");
  // Without an absolute HOME the result is empty, and data_dir and config_dir return an empty base
  // unchanged.
  return home ? *home / relative : std::filesystem::path();
}

}  // namespace

XdgFolders XdgFolders::from_environment() {
  XdgFolders folders;
  folders.data_home = absolute_env("XDG_DATA_HOME").value_or(below_home(".local/share"));
  folders.config_home = absolute_env("XDG_CONFIG_HOME").value_or(below_home(".config"));
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS")) {
    std::string_view rest(dirs);
    // Splits on ':' and drops empty and relative entries: "/a::b:/c" gives /a and /c.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string_view one = rest.substr(0, colon);
      if (!one.empty() && one.front() == '/') folders.config_dirs.emplace_back(std::string(one));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // Also falls back to /etc/xdg when every listed entry was dropped.
  if (folders.config_dirs.empty()) folders.config_dirs.emplace_back("/etc/xdg");
  folders.runtime_dir = absolute_env("XDG_RUNTIME_DIR").value_or(std::filesystem::path());
  return folders;
}

std::filesystem::path XdgFolders::data_dir(std::string_view application_id) const {
  // An empty base stays empty rather than becoming a relative "<application id>" path.
  return data_home.empty() ? data_home : data_home / std::string(application_id);
}

std::filesystem::path XdgFolders::config_dir(std::string_view application_id) const {
  return config_home.empty() ? config_home : config_home / std::string(application_id);
}

}  // namespace tarnwick_desktop::utils::startup
