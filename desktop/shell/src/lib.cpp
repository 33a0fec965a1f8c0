#include "desktop/shell/src/lib.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "desktop/shell/src/app_context.hpp"
#include "desktop/shell/src/setup.hpp"
#include "desktop/shell/src/shell/commands.hpp"
#include "desktop/shell/src/shell/headless_backend.hpp"
#include "desktop/shell/src/shell/store_plugin.hpp"
#include "desktop/shell/src/utils/config/encrypted_store.hpp"
#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "desktop/shell/src/utils/secret_store/vault_path.hpp"
#include "desktop/shell/src/utils/secret_store/vornhelm_secrets.hpp"
#include "desktop/shell/src/utils/startup/autostart.hpp"
#include "desktop/shell/src/utils/startup/env_file.hpp"
#include "desktop/shell/src/utils/startup/location_callbacks.hpp"
#include "desktop/shell/src/utils/startup/privileged_setup.hpp"
#include "desktop/shell/src/utils/startup/xdg_folders.hpp"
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
  auto secrets = secret_store::vornhelm_secret_access(secret_store::vault_path(kApplicationId));
  auto migrate = hooks.migrate;
  auto done = hooks.privileged_setup_done;
  utils::startup::PrivilegedSteps steps{
      [secrets] { return encrypted_store::init_store_encryption_key(secrets); },
      [app, migrate]() -> std::expected<void, std::string> {
        if (!migrate) return {};
        return migrate(app);
      },
  };
  utils::startup::PrivilegedSetupHooks notices{
      [] { front_end_messenger::send_runtime_error(utils::startup::kVornhelmNotInstalled); },
      [] { front_end_messenger::send_runtime_error_resolved(utils::startup::kVornhelmNotInstalled); },
      [app, done] {
        if (done) done(app);
      },
  };
  asio::co_spawn(app.executor(),
                 utils::startup::run_privileged_setup(std::move(steps), std::move(notices), std::move(blocking),
                                                      tarnwick::utils::system_monotonic_clock()),
                 asio::detached);
}

}  // namespace

int run_program(const EntryHooks& hooks) {
  load_dotenv();
  const auto folders = utils::startup::XdgFolders::from_environment();
  const auto data_dir = folders.data_dir(kApplicationId);
  if (data_dir.empty()) {
    std::fprintf(stderr, "Failed to build the application: neither XDG_DATA_HOME nor HOME names a folder\n");
    return 101;
  }

  // Every task of the program runs here; the main thread runs the shell's loop.
  asio::thread_pool runtime(std::max(4u, std::thread::hardware_concurrency()));
  // Blocking calls of the set-up (the privileged service's exchanges).
  tarnwick::utils::WorkerPool blocking(8);
  const auto location = pal::location::LocationSettings::from_environment();

  shell::Builder builder;
  builder.plugin(std::make_unique<shell::StorePlugin>(encrypted_store::encrypted_store_codec()));
  builder.invoke_handler(shell::CommandTable().handler());
  builder.setup([&](shell::App& app) {
    SetupSteps steps{
        [&hooks]() -> std::expected<void, std::string> {
          if (!hooks.init_platform_client) return {};
          return hooks.init_platform_client();
        },
        [&location](const AppHandle& handle) { utils::startup::location_permission_watcher(handle.executor(), location); },
        [&hooks, &blocking](const AppHandle& handle) { start_privileged_setup(handle, hooks, blocking.get_executor()); },
        [](const AppHandle& handle) { return utils::systems::build_systems(handle); },
    };
    return setup(app, steps);
  });
  builder.on_window_event([](const AppHandle&, const shell::WindowEvent&) {});

  auto backend = std::make_shared<shell::HeadlessBackend>();
  auto built = builder.build(generate_app_context(data_dir), backend, runtime.get_executor());
  if (!built) {
    std::fprintf(stderr, "Failed to build the application: %s\n", built.error().c_str());
    return 101;
  }
  if (auto* ended = std::get_if<shell::EndedEarly>(&*built)) return ended->status;
  shell::App& app = std::get<shell::App>(*built);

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
    return 101;
  }
  tarnwick::log::info(entry_log_target, "Exiting", {{"status", std::to_string(*status)}});
  // Tasks are not stopped one by one; they end with the process. The stores were saved when the
  // loop ended and the log outputs are drained by the exit handlers.
  std::fflush(stdout);
  std::exit(*status);
}

}  // namespace tarnwick_desktop
