// Building and running the application: plugins initialised in registration order, the command
// handler, the set-up hook run once when the event loop is ready, the window-event hook, and the
// run callback. Everything here works through the Backend interface, so the program is the same
// with the headless back end and a windowed one.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/backend.hpp"
#include "desktop/shell/src/shell/window.hpp"
#include "desktop/shell/src/shell/window_icon.hpp"

namespace tarnwick_desktop::shell {

// What the application is: fixed when the program is built, except the data folder, which the
// entry resolves at start.
struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowDefinition> windows;  // created when the application is built, in this order
  std::filesystem::path data_dir;
  std::optional<WindowIcon> default_window_icon = std::nullopt;  // both windows' icon and the tray's image
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called while the application is built, in registration order. A status ends the process with
  // it before anything else runs (a second instance that handed over); an error fails the build.
  virtual std::expected<std::optional<int>, std::string> initialize(const AppHandle& app) = 0;
  // Called once when the event loop has ended, in reverse registration order.
  virtual void on_exit(const AppHandle& /*app*/) {}
};

class App;
// The set-up hook: its error (the message with its causes) fails the start.
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using WindowEventHook = std::function<void(const AppHandle& app, const WindowEvent& event)>;
using RunCallback = std::function<void(const AppHandle& app, const RunEvent& event)>;

class App {
 public:
  App(App&&) = default;
  App& operator=(App&&) = default;
  // Detaches the back end's sinks, which hold the handle.
  ~App();

  const AppHandle& handle() const { return handle_; }

  // Runs the event loop on the calling thread until the program ends; the set-up hook runs once
  // when the loop is ready. Returns the exit status, or the shell's error when set-up failed
  // ("error encountered during setup hook: <error>"), after which nothing else runs.
  std::expected<int, std::string> run(RunCallback callback = {});

 private:
  friend class Builder;
  App(AppHandle handle, std::shared_ptr<Backend> backend, std::vector<std::unique_ptr<Plugin>> plugins,
      SetupHook setup, WindowEventHook window_hook)
      : handle_(std::move(handle)),
        backend_(std::move(backend)),
        plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        window_hook_(std::move(window_hook)) {}

  AppHandle handle_;
  std::shared_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHook window_hook_;
};

// The process ends with this status before the application exists (a plugin asked).
struct EndedEarly {
  int status;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);

  // Makes the application on `backend`: the handle, the plugins (in order), the windows of the
  // context. The error text names the plugin that failed.
  std::expected<std::variant<App, EndedEarly>, std::string> build(AppContext context, std::shared_ptr<Backend> backend,
                                                                  asio::any_io_executor executor);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  WindowEventHook window_hook_;
};

}  // namespace tarnwick_desktop::shell
