// The program's runtime launcher on the real parts: the vault's stored device, the privileged
// service, the front end and the runtime in this process.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include <expected>
#include <functional>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/utils/migrations/provisioned_device.hpp"
#include "desktop/vornhelm/src/client/client.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"

namespace tarnwick_desktop::launcher {

struct RuntimeSystemParts {
  AppHandle app;
  // The program's asynchronous runtime: the launcher and the runtime's tasks run here.
  asio::any_io_executor executor;
  // Blocking work (privileged-service calls, the user's wait, the backend's transfers). It must
  // live until the process ends.
  asio::any_io_executor blocking;
  vornhelm::client::Client vornhelm;
  // The stored provisioned device, or the debug text of why none could be read (blocking).
  std::function<std::expected<ProvisionedDevice, std::string>(const AppHandle&)> get_provisioned_device;
  tarnwick::RuntimeSettings runtime_settings;
  // Fired by the owner on stop: ends the launcher and the run in progress at their next wait.
  asio::cancellation_slot stop;
};

// Spawns the launcher with a clone of the application handle and returns at once; never fails.
void start_runtime_launcher(RuntimeSystemParts parts);

}  // namespace tarnwick_desktop::launcher
