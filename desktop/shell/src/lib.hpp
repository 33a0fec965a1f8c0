// The desktop program's entry: from process start to the running event loop. It loads the optional
// ".env" settings, builds the runtime (a thread pool every task runs on) and the application on the
// windowed or the headless shell (TARNWICK_SHELL), registers the program to start at logon and runs the event loop on the main
// thread; everything else starts from the set-up hook. SIGTERM and SIGINT ask the loop to end with
// status 0.
#pragma once

#include <functional>
#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/shell/src/shell/window_module.hpp"

namespace tarnwick_desktop {

// What other parts of the program plug into the entry before it runs.
struct EntryHooks {
  // Platform-layer initialisation of the wireless client (set-up step 1).
  std::function<std::expected<void, std::string>()> init_platform_client;
  // In place of the migration of legacy state into the vault (set-up step 4; tests).
  std::function<std::expected<void, std::string>(const AppHandle&)> migrate;
  // Called once the settings-store key is loaded and the migration is done.
  std::function<void(const AppHandle&)> privileged_setup_done;
  // The windowed shell of this build, on the main thread once a window is chosen: its module's
  // table (the window back end and its tray), or why it cannot be loaded. Unset: the build has only
  // the headless shell.
  std::function<std::expected<const shell::WindowModule*, std::string>()> load_window_module;
  // What the window back end is made with.
  std::function<shell::WindowBackendOptions(const ShellSettings&)> window_backend_options;
};

// TARNWICK_SHELL: "auto" (the default: a window when a display opens, else headless), "window" (no
// display, or no window module, fails the start) or "headless" (the window module is never loaded).
enum class ShellChoice { Auto, Window, Headless };
std::expected<ShellChoice, std::string> shell_choice(const char* value);

// Runs the program; returns only with the process's exit status (0: a normal end or a second
// instance that handed over; 101: a fatal start-up failure, its message on standard error).
int run_program(const EntryHooks& hooks);

}  // namespace tarnwick_desktop
