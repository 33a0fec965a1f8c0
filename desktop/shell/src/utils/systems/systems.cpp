/*
 * Runs the start-up plan: builds the base list, initialises the platform layer, then starts every
 * listed system in order and stops at the first failure.
 */
#include "desktop/shell/src/utils/systems/systems.hpp"

#include <utility>

#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::systems {
namespace {

constexpr std::string_view systems_log_target = "tarnwick_desktop::utils::systems::implementations";
constexpr std::int32_t kInstallationFailed = 13;

}  // namespace

StartResult start_all(SystemList systems, const AppHandle& app) {
  for (auto& system : systems) {
    auto started = system->start(app);
    // Each system is reset right after its start, so it lives only through that call; anything it
    // needs later must be kept with the application.
    system.reset();
    if (!started) return started;  // the rest are destroyed with the list, never started
  }
  return {};
}

StartResult build_systems(const AppHandle& app, const SystemsPlan& plan) {
  SystemList systems = plan.base_systems();
  // The platform is initialised after the base list is built but before anything starts; its
  // failure leaves out only the runtime.
  auto platform = plan.init_platform();
  if (platform) {
    systems.push_back(plan.runtime_system());
  } else {
    const std::string text = tarnwick::TarnwickError::platform_initialization_error(platform.error()).message();
    tarnwick::log::error(systems_log_target, "Error during pal initialisation", {{"pal_error", text}});
    front_end_messenger::send_runtime_error(kInstallationFailed);
  }
  return start_all(std::move(systems), app);
}

}  // namespace tarnwick_desktop::utils::systems
