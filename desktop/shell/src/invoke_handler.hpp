// The front end's five commands, by exact name: `get_preferences`, `get_custom_logo` and
// `get_device_ui_information` run as tasks on the program's executor; `get_provisioned_device` and
// `open_location_settings` run inline on the thread that delivers the call (the UI thread). Results
// keep their records' member order. A name that is not one of them is left to the shell, which
// rejects it with "Command <name> not found".
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/commands.hpp"
#include "desktop/vornhelm/src/client/client.hpp"
#include "pal/src/platform/platform.hpp"

namespace tarnwick_desktop {

struct CommandDependencies {
  vornhelm::client::Client vornhelm;                // the administrator's preferences
  std::shared_ptr<const pal::Platform> platform;    // the device facts and the settings opener
  asio::any_io_executor blocking;                   // blocking look-ups and file reads
};

shell::CommandTable program_commands(CommandDependencies deps);
InvokeHandler invoke_handler(CommandDependencies deps);

}  // namespace tarnwick_desktop
