/*
 * Assembles and runs the application on a Backend. build makes the handle from environment
 * settings and initialises plugins in order, stopping at the first error or early status. It then
 * attaches sinks that route window events, deliveries and invocations into the handle, creates the
 * windows, and moves everything into an App. App::run drives the back end's loop, runs set-up at
 * Ready, then calls each plugin's on_exit in reverse order.
 */
#include "desktop/shell/src/shell/builder.hpp"

#include <utility>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::shell {

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  window_hook_ = std::move(hook);
  return *this;
}

std::expected<std::variant<App, EndedEarly>, std::string> Builder::build(AppContext context,
                                                                         std::shared_ptr<Backend> backend,
                                                                         asio::any_io_executor executor) {
  ShellSettings settings = ShellSettings::from_environment();
  // An empty data folder in the context keeps the one from the environment.
  if (!context.data_dir.empty()) settings.app_data_dir = context.data_dir;
  AppHandle handle(backend, std::move(settings));
  handle.set_executor(std::move(executor));
  if (invoke_handler_) handle.set_invoke_handler(std::move(invoke_handler_));

  for (auto& plugin : plugins_) {
    auto outcome = plugin->initialize(handle);
    if (!outcome) return std::unexpected("plugin " + std::string(plugin->name()) + " failed: " + outcome.error());
    // Plugins after this one are never initialised and no window is created.
    if (*outcome) return EndedEarly{**outcome};
  }

  // A copy, because window_hook_ is moved into the App below while the sink still needs it.
  WindowEventHook window_hook = window_hook_;
  backend->attach(BackendSinks{
      [handle, window_hook](const WindowEvent& event) {
        if (window_hook) window_hook(handle, event);
      },
      [handle](std::string_view event, std::string_view payload) { handle.deliver(event, payload); },
      [handle](Invocation invocation) { handle.invoke(std::move(invocation)); },
  });
  for (const auto& window : context.windows) backend->create_window(window);

  return App(std::move(handle), std::move(backend), std::move(plugins_), std::move(setup_), std::move(window_hook_));
}

App::~App() {
  if (backend_) backend_->attach({});
}

std::expected<int, std::string> App::run(RunCallback callback) {
  std::optional<std::string> setup_failure;
  const int status = backend_->run([&](const RunEvent& event) {
    // Once set-up has failed, later events reach neither set-up nor the callback while exit 101 is
    // pending.
    if (setup_failure) return;  // the program is ending; nothing else of it runs
    if (event.kind == RunEvent::Kind::Ready && setup_) {
      if (auto done = setup_(*this); !done) {
        setup_failure = "error encountered during setup hook: " + done.error();
        backend_->request_exit(101);
        return;
      }
    }
    if (callback) callback(handle_, event);
  });
  // Runs after set-up failure too, so plugins always get on_exit once run returns.
  for (auto plugin = plugins_.rbegin(); plugin != plugins_.rend(); ++plugin) (*plugin)->on_exit(handle_);
  if (setup_failure) return std::unexpected(std::move(*setup_failure));
  return status;
}

}  // namespace tarnwick_desktop::shell
