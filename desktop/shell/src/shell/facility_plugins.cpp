/*
 * Supplies the shell's facility plugins: each FacilityPlugin carries a name and an optional set-up
 * function, runs that function on initialize, passes its error on, and otherwise asks for no exit
 * code.
 */
#include "desktop/shell/src/shell/facility_plugins.hpp"

namespace tarnwick_desktop::shell {

std::expected<std::optional<int>, std::string> FacilityPlugin::initialize(const AppHandle& app) {
  if (init_) {
    if (auto done = init_(app); !done) return std::unexpected(done.error());
  }
  return std::nullopt;
}

std::vector<std::unique_ptr<Plugin>> facility_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  for (const char* name : {"shell", "positioner", "dialog", "notification", "fs", "clipboard"})
    plugins.push_back(std::make_unique<FacilityPlugin>(name));
  return plugins;
}

}  // namespace tarnwick_desktop::shell
