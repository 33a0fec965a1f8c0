/*
 * Supplies the program's concrete start-up units and the plan that lists them: logging, the
 * front-end messenger, the local RPC server, and a runtime launcher installed at run time. The
 * launcher lives in a function-local static guarded by its own mutex, so set_runtime_launcher and
 * RuntimeSystem::start can be called from different threads.
 */
#include "desktop/shell/src/utils/systems/program_systems.hpp"

#include <mutex>

#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "desktop/shell/src/utils/logging/logging_start.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "pal/src/http/tls.hpp"
#include "rpc/src/server/bearer_token.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::systems {
namespace {

constexpr std::string_view program_systems_log_target = "tarnwick_desktop::utils::systems::implementations";

// Function-local statics are built on first use, so the launcher cell does not depend on static
// initialisation order across files.
std::mutex& launcher_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(AppHandle)>& launcher_cell() {
  static std::function<void(AppHandle)> launcher;
  return launcher;
}

}  // namespace

StartResult LoggingSystem::start(const AppHandle& app) {
  // Error reports carry the stored device's identifiers, read through the handle's vault access.
  return logging::logging_system::start_logging_system(app);
}

StartResult FrontEndMessengerSystem::start(const AppHandle& app) {
  return front_end_messenger::start_front_end_messenger_system(app);
}

StartResult RpcSystem::start(const AppHandle& app) {
  // The service, its worker pool and the server are bundled so that, once managed, they live as
  // long as the application.
  auto local = std::make_shared<LocalRpc>();
  local->pal = std::make_shared<const pal::rpc::service::PalService>(local->blocking.get_executor());
  local->server = std::make_unique<rpc::RpcSystem>(app.executor(), local->pal, tarnwick_rpc::server::make_bearer_token(),
                                                   rpc::LocalRpcSettings::from_environment());
  // The bundle is kept only after the server starts. On failure its error is returned and the
  // bundle is destroyed here.
  if (auto started = local->server->start(app); !started) return started;
  app.manage(std::move(local));
  return {};
}

StartResult RuntimeSystem::start(const AppHandle& app) {
  std::function<void(AppHandle)> launcher;
  {
    std::lock_guard lock(launcher_mutex());
    launcher = launcher_cell();
  }
  // A missing launcher is logged but reported as success, so set-up carries on.
  if (!launcher) {
    tarnwick::log::error(program_systems_log_target, "No runtime launcher in this build");
    return {};
  }
  launcher(app);
  return {};
}

void set_runtime_launcher(std::function<void(AppHandle)> launcher) {
  std::lock_guard lock(launcher_mutex());
  launcher_cell() = std::move(launcher);
}

SystemsPlan SystemsPlan::program() {
  // Platform initialisation installs the TLS crypto provider. The runtime unit is built separately
  // so build_systems can leave it out.
  return SystemsPlan{
      [] { return pal::http::install_tls_crypto_provider(); },
      [] {
        SystemList list;
        list.push_back(std::make_unique<LoggingSystem>());
        list.push_back(std::make_unique<FrontEndMessengerSystem>());
        list.push_back(std::make_unique<RpcSystem>());
        return list;
      },
      [] { return std::make_unique<RuntimeSystem>(); },
  };
}

}  // namespace tarnwick_desktop::utils::systems
