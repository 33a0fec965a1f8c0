// The set-up hook: run once by the shell when the event loop is ready, on the main thread. Its
// steps, in order, each only when the ones before succeeded:
//   1. the platform layer's wireless client; on success the location-permission watcher starts;
//   2. the settings store's key, and 4. the migration of legacy state, both of which need the
//      privileged service: started in the background and retried until they succeed, so that a
//      service that is down or slow leaves the program running degraded rather than ending it;
//   5. the systems (logging, front-end messenger, local RPC server, runtime launcher).
//   3. the tray icon (a windowed shell only), made once the privileged steps have started, so a slow
//      service does not hold it;
// The first failure is returned unchanged and ends the program.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "desktop/shell/src/shell/builder.hpp"
#include "desktop/shell/src/utils/systems/systems.hpp"

namespace tarnwick_desktop {

struct SetupSteps {
  std::function<std::expected<void, std::string>()> init_platform_client;
  std::function<void(const AppHandle&)> start_location_watcher;
  std::function<void(const AppHandle&)> start_privileged_setup;
  std::function<utils::systems::StartResult(const AppHandle&)> build_systems;
  // Step 3; empty when the shell has no tray (headless).
  std::function<std::expected<void, std::string>(const AppHandle&)> create_tray;
};

std::expected<void, std::string> setup(shell::App& app, const SetupSteps& steps);

}  // namespace tarnwick_desktop
