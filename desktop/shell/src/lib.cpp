#include "desktop/shell/src/lib.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/invoke_handler.hpp"
#include "pal/src/platform/platform.hpp"
#include "desktop/shell/src/second_instance.hpp"
#include "desktop/shell/src/setup.hpp"
#include "desktop/shell/src/shell/commands.hpp"
#include "desktop/shell/src/shell/display_check.hpp"
#include "desktop/shell/src/shell/facility_plugins.hpp"
#include "desktop/shell/src/shell/headless_backend.hpp"
#include "desktop/shell/src/shell/restart.hpp"
#include "desktop/shell/src/shell/single_instance_plugin.hpp"
#include "desktop/shell/src/shell/store_plugin.hpp"
#include "desktop/shell/src/utils/config/encrypted_store.hpp"
#include "desktop/shell/src/tarnwick/migration_gate.hpp"
#include "desktop/shell/src/tarnwick/runtime_system.hpp"
#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "desktop/shell/src/utils/migrations/program_state_to_stronghold.hpp"
#include "desktop/shell/src/utils/provisioned_device/stored_provisioned_device.hpp"
#include "desktop/shell/src/utils/secret_store/secret_store.hpp"
#include "desktop/shell/src/utils/startup/autostart.hpp"
#include "desktop/shell/src/utils/startup/env_file.hpp"
#include "desktop/shell/src/utils/startup/location_callbacks.hpp"
#include "desktop/shell/src/utils/startup/privileged_setup.hpp"
#include "desktop/shell/src/utils/startup/xdg_folders.hpp"
#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "desktop/shell/src/utils/system_tray/tray.hpp"
#include "desktop/shell/src/utils/systems/program_systems.hpp"
#include "desktop/shell/src/utils/window/window_event.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/worker_pool.hpp"

namespace tarnwick_desktop {
namespace {

constexpr std::string_view entry_log_target = "tarnwick_desktop";

// The ".env" of the user's configuration folder, before any settings record is read. Its refusal is
// the one thing said before logging exists: a user who wrote the file needs to know it was ignored.
void load_dotenv() {
  const auto folders = utils::startup::XdgFolders::from_environment();
  const auto dir = folders.config_dir(kApplicationId);
  if (dir.empty()) return;
  const auto path = dir / ".env";
  auto outcome = utils::startup::load_env_file(path, ::getuid());
  if (!outcome.refused.empty()) std::fprintf(stderr, "qev_zeruz: ignoring %s: %s\n", path.c_str(), outcome.refused.c_str());
}

// The exit rule of the run loop: an exit the shell decided on, or one with another code than 0,
// becomes a request for 0.
void on_run_event(const AppHandle& app, const shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::ExitRequested && event.exit_code != 0) app.exit(0);
}

void start_privileged_setup(const AppHandle& app, const EntryHooks& hooks, asio::any_io_executor blocking) {
  auto secrets = secret_store::secret_access(app);
  auto migrate = hooks.migrate;
  auto done = hooks.privileged_setup_done;
  utils::startup::PrivilegedSteps steps{
      [secrets] { return encrypted_store::init_store_encryption_key(secrets); },
      [app, migrate]() -> std::expected<void, std::string> {
        if (migrate) return migrate(app);
        return utils::migrations::program_state_to_stronghold::migrate(app);
      },
  };
  utils::startup::PrivilegedSetupHooks notices{
      [] { front_end_messenger::send_runtime_error(utils::startup::kVornhelmNotInstalled); },
      [] { front_end_messenger::send_runtime_error_resolved(utils::startup::kVornhelmNotInstalled); },
      [app, done] {
        launcher::migration_gate().open();
        utils::system_tray::vault_became_ready(app);
        if (done) done(app);
      },
  };
  asio::co_spawn(app.executor(),
                 utils::startup::run_privileged_setup(std::move(steps), std::move(notices), std::move(blocking),
                                                      tarnwick::utils::system_monotonic_clock()),
                 asio::detached);
}

// The restart of DeleteProvisionedDevice: the stores and the log queue reach the disk, then the
// same executable replaces this process.
void install_restart_hook(const AppHandle& app) {
  app.set_restart_hook([app] {
    const std::function<void()> flushes[] = {
        [app] { (void)app.flush_stores(); },
        [] { logging::logging_system::flush(); },
    };
    return restart_in_place(flushes);
  });
}

// Ends the process once the runtime's threads exist: the log queue is written, then the process ends
// without running destructors, which would tear down libraries under threads that still run (the
// RPC server's, the runtime's). Tasks are not stopped one by one; they end with the process.
[[noreturn]] void end_process(int status) {
  logging::logging_system::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// The shell the program runs on, the window module it came from (none headless) and, when `auto`
// fell back to headless for want of a working module, the warning to log once logging runs.
struct ChosenShell {
  std::shared_ptr<shell::Backend> backend;
  const shell::WindowModule* window_module = nullptr;
  std::optional<std::string> warning;
};

// Said on standard error, as logging has not started yet.
std::expected<ChosenShell, int> choose_backend(const EntryHooks& hooks) {
  const char* value = std::getenv("TARNWICK_SHELL");
  auto choice = shell_choice(value);
  if (!choice) {
    std::fprintf(stderr, "qev_zeruz: %s\n", choice.error().c_str());
    return std::unexpected(101);
  }
  if (*choice == ShellChoice::Headless) return ChosenShell{std::make_shared<shell::HeadlessBackend>(), nullptr, std::nullopt};
  // Placing a window at the tray icon needs X11; a user's own GDK_BACKEND is kept.
  ::setenv("GDK_BACKEND", "x11", 0);
  auto headless = [](const std::string& why) {
    std::fprintf(stderr, "qev_zeruz: no window can be shown (%s); running headless\n", why.c_str());
    return ChosenShell{std::make_shared<shell::HeadlessBackend>(), nullptr, std::nullopt};
  };
  // Without a display the window's libraries are not even loaded.
  if (*choice == ShellChoice::Auto) {
    if (auto display = shell::check_display(std::getenv("GDK_BACKEND"), std::getenv("DISPLAY")); !display) {
      return headless(display.error());
    }
  }
  auto module = hooks.load_window_module ? hooks.load_window_module()
                                         : std::unexpected(std::string("this build has no window"));
  std::expected<std::shared_ptr<shell::Backend>, std::string> window = std::unexpected(module ? "" : module.error());
  if (module) {
    const auto options = hooks.window_backend_options ? hooks.window_backend_options(ShellSettings::from_environment())
                                                      : shell::WindowBackendOptions{};
    window = (*module)->open_window_backend(options);
  }
  if (window) return ChosenShell{std::move(*window), *module, std::nullopt};
  if (*choice == ShellChoice::Window) {
    std::fprintf(stderr, "qev_zeruz: TARNWICK_SHELL=window, but no window can be shown: %s\n", window.error().c_str());
    return std::unexpected(101);
  }
  ChosenShell chosen = headless(window.error());
  // A display without a usable module is an installation's fault, not a headless machine.
  if (!module && hooks.load_window_module) chosen.warning = module.error();
  return chosen;
}

}  // namespace

std::expected<ShellChoice, std::string> shell_choice(const char* value) {
  const std::string_view text = value ? value : "";
  if (text.empty() || text == "auto") return ShellChoice::Auto;
  if (text == "window") return ShellChoice::Window;
  if (text == "headless") return ShellChoice::Headless;
  return std::unexpected("TARNWICK_SHELL must be auto, window or headless, not \"" + std::string(text) + "\"");
}

int run_program(const EntryHooks& hooks) {
  load_dotenv();
  auto chosen = choose_backend(hooks);
  if (!chosen) return chosen.error();
  std::shared_ptr<shell::Backend> backend = std::move(chosen->backend);
  const shell::WindowModule* window_module = chosen->window_module;
  const std::optional<std::string> shell_warning = std::move(chosen->warning);
  const auto folders = utils::startup::XdgFolders::from_environment();
  const auto data_dir = folders.data_dir(kApplicationId);
  if (data_dir.empty()) {
    std::fprintf(stderr, "Failed to build the application: neither XDG_DATA_HOME nor HOME names a folder\n");
    return 101;
  }

  // Every task of the program runs here; the main thread runs the shell's loop.
  asio::thread_pool runtime(std::max(4u, std::thread::hardware_concurrency()));
  // Blocking calls: the privileged service's exchanges, the launcher's and the runtime's blocking work.
  tarnwick::utils::WorkerPool blocking;
  const auto location_settings = utils::startup::location::LocationSettings::from_environment();

  asio::cancellation_signal stop_launcher;
  utils::systems::set_runtime_launcher([&blocking, &stop_launcher](AppHandle handle) {
    launcher::RuntimeSystemParts parts{
        handle,
        handle.executor(),
        blocking.get_executor(),
        vornhelm::client::Client(),
        [](const AppHandle& app) { return get_provisioned_device(app); },
        tarnwick::RuntimeSettings::from_process_environment(),
        stop_launcher.slot(),
    };
    launcher::start_runtime_launcher(std::move(parts));
  });

  shell::Builder builder;
  builder.plugin(std::make_unique<shell::StorePlugin>(encrypted_store::encrypted_store_codec()));
  builder.plugin(std::make_unique<shell::SingleInstancePlugin>(SingleInstanceSettings::from_environment(std::string(kApplicationId)),
                                                               on_second_instance));
  for (auto& facility : shell::facility_plugins()) builder.plugin(std::move(facility));
  builder.invoke_handler(invoke_handler(CommandDependencies::from_environment(pal::platform(), blocking.get_executor())));
  auto context = generate_app_context(data_dir);
  const std::optional<shell::WindowIcon> default_icon = context.default_window_icon;
  std::optional<std::string> tray_note;
  builder.setup([&](shell::App& app) {
    std::function<std::expected<void, std::string>(const AppHandle&)> create_tray;
    if (backend->windowed() && window_module) {
      create_tray = [&](const AppHandle& handle) -> std::expected<void, std::string> {
        auto made = window_module->create_tray(handle, default_icon, blocking.get_executor(),
                                               [] { return launcher::migration_gate().is_open(); });
        if (!made) return std::unexpected(made.error());
        tray_note = std::move(*made);
        return {};
      };
    }
    SetupSteps steps{
        [&hooks]() -> std::expected<void, std::string> {
          if (hooks.init_platform_client) return hooks.init_platform_client();
          if (auto client = pal::WindowsApiClient::init(); !client) return std::unexpected(client.error().display());
          return {};
        },
        [&location_settings](const AppHandle& handle) { utils::startup::location_permission_watcher(handle.executor(), location_settings); },
        [&hooks, &blocking](const AppHandle& handle) { start_privileged_setup(handle, hooks, blocking.get_executor()); },
        [](const AppHandle& handle) { return utils::systems::build_systems(handle); },
        std::move(create_tray),
    };
    auto done = setup(app, steps);
    // Made before logging started; said now that it runs.
    if (done && shell_warning) {
      tarnwick::log::warn(entry_log_target, "The window module could not be loaded; running headless",
                          {{"error", *shell_warning}});
    }
    if (done && tray_note) tarnwick::log::info(utils::system_tray::log_target, *tray_note);
    return done;
  });
  builder.on_window_event(utils::window::window_event::handle_window_event);

  auto built = builder.build(std::move(context), backend, runtime.get_executor());
  if (!built) {
    std::fprintf(stderr, "Failed to build the application: %s\n", built.error().c_str());
    end_process(101);
  }
  if (auto* ended = std::get_if<shell::EndedEarly>(&*built)) end_process(ended->status);
  shell::App& app = std::get<shell::App>(*built);
  install_restart_hook(app.handle());

  utils::startup::AutostartFolders autostart{folders.config_dirs.front() / "autostart",
                                             folders.config_home.empty() ? folders.config_home
                                                                         : folders.config_home / "autostart"};
  utils::startup::register_autostart(autostart, kProductName);

  asio::signal_set stop_signals(runtime, SIGTERM, SIGINT);
  AppHandle handle = app.handle();
  stop_signals.async_wait([handle](const std::error_code& ec, int signal_number) {
    if (ec) return;
    tarnwick::log::info(entry_log_target, "Stop signal received, exiting", {{"signal", std::to_string(signal_number)}});
    handle.exit(0);
  });

  auto status = app.run(on_run_event);
  if (!status) {
    std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
    end_process(101);
  }
  // The stores were saved when the loop ended.
  tarnwick::log::info(entry_log_target, "Exiting", {{"status", std::to_string(*status)}});
  end_process(*status);
}

}  // namespace tarnwick_desktop
