// The program's four systems and what they keep for the life of the process.
#pragma once

#include <functional>
#include <memory>

#include "desktop/shell/src/rpc/local_rpc_server.hpp"
#include "desktop/shell/src/utils/systems/systems.hpp"
#include "runtime/src/utils/worker_pool.hpp"

namespace tarnwick_desktop::utils::systems {

// The local RPC server with the platform service it serves and that service's pool for blocking
// work; kept with the application (app.state<LocalRpc>()) once RpcSystem has started.
struct LocalRpc {
  tarnwick::utils::WorkerPool blocking;
  std::shared_ptr<const pal::rpc::service::PalService> pal;
  std::unique_ptr<rpc::RpcSystem> server;
};

class LoggingSystem final : public System {
 public:
  std::string_view name() const override { return "LoggingSystem"; }
  StartResult start(const AppHandle& app) override;
};

class FrontEndMessengerSystem final : public System {
 public:
  std::string_view name() const override { return "FrontEndMessengerSystem"; }
  StartResult start(const AppHandle& app) override;
};

class RpcSystem final : public System {
 public:
  std::string_view name() const override { return "RpcSystem"; }
  StartResult start(const AppHandle& app) override;
};

class RuntimeSystem final : public System {
 public:
  std::string_view name() const override { return "RuntimeSystem"; }
  // Spawns the runtime launcher with a copy of the handle and returns at once; never fails.
  StartResult start(const AppHandle& app) override;
};

// What RuntimeSystem spawns; the program installs the runtime launcher here before set-up.
void set_runtime_launcher(std::function<void(AppHandle)> launcher);

}  // namespace tarnwick_desktop::utils::systems
