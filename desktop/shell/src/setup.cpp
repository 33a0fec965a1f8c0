/*
 * Runs the set-up steps in order, returning the first failure: the platform client, then the
 * location watcher and privileged setup, the tray only if given, and finally the systems.
 */
#include "desktop/shell/src/setup.hpp"

namespace tarnwick_desktop {

std::expected<void, std::string> setup(shell::App& app, const SetupSteps& steps) {
  const AppHandle& handle = app.handle();
  if (auto client = steps.init_platform_client(); !client) return std::unexpected(client.error());
  steps.start_location_watcher(handle);
  steps.start_privileged_setup(handle);
  // An empty create_tray, as in a headless shell, skips the tray step.
  if (steps.create_tray) {
    if (auto tray = steps.create_tray(handle); !tray) return std::unexpected(tray.error());
  }
  return steps.build_systems(handle);
}

}  // namespace tarnwick_desktop
