// The program's long-lived services, brought up as an ordered list of start-up units: logging, the
// front-end messenger, the local RPC server and, when the platform layer initialised, the runtime
// launcher. The order is load-bearing: logging first, so later events are recorded; the messenger
// before the RPC server, whose "app-live" handler calls it; the RPC server before the launcher,
// which reads the port the server records.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"

namespace tarnwick_desktop::utils::systems {

using StartResult = std::expected<void, std::string>;

class System {
 public:
  virtual ~System() = default;
  virtual std::string_view name() const = 0;
  // `app` is borrowed for the call; a system that needs it later keeps its own copy.
  virtual StartResult start(const AppHandle& app) = 0;
};

using SystemList = std::vector<std::unique_ptr<System>>;

// Starts the systems in list order; each is destroyed once its start returned. The first failure
// ends the walk (the rest are destroyed unstarted) and is returned unchanged.
StartResult start_all(SystemList systems, const AppHandle& app);

// How the list is made; the program's own by default, tests substitute recording ones.
struct SystemsPlan {
  // The platform layer's one-time initialisation; its failure text is reported, never fatal.
  std::function<std::expected<void, std::string>()> init_platform;
  // The three systems that always start, in order.
  std::function<SystemList()> base_systems;
  // The fourth, only when the platform layer initialised.
  std::function<std::unique_ptr<System>()> runtime_system;

  static SystemsPlan program();
};

// Builds the list, initialises the platform layer and starts everything. A failed platform
// initialisation leaves the runtime out, logs "Error during pal initialisation" and sends the front
// end the runtime error INSTALLATION_FAILED (13).
StartResult build_systems(const AppHandle& app, const SystemsPlan& plan = SystemsPlan::program());

}  // namespace tarnwick_desktop::utils::systems
