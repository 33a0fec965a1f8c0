// The application handle: the one way desktop code talks to the application shell. Events go out
// to the front end by name with a JSON payload; events the front end sends ("app-live",
// "updated-token") reach the handlers registered for their name. The handle also reaches the
// windows by label, the commands, the program's executor, the data folder, state that plugins
// manage, and exit and restart. Copies share one application.
//
// The shell behind it is pluggable (shell/backend.hpp): the headless back end, a windowed one, or a
// test's emitter that records what is emitted and feeds in what a front end would send.
#pragma once

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "desktop/shell/src/shell/key_value_store.hpp"
#include "desktop/shell/src/shell/shell_settings.hpp"
#include "desktop/shell/src/shell/window.hpp"

namespace tarnwick_desktop {

namespace shell {
class Backend;
}
class AppHandle;

// A command's answer: its value (members in the order the command wrote them) or its rejection
// text.
using InvocationResult = std::expected<nlohmann::ordered_json, std::string>;
// One call of a command by the front end. `reply` is called exactly once, with the command's value
// or its rejection text.
struct Invocation {
  std::string command;
  nlohmann::json args;
  std::function<void(InvocationResult)> reply;
};
// Handles an invocation; false when it does not know the command (the shell then rejects it).
using InvokeHandler = std::function<bool(const AppHandle& app, Invocation& invocation)>;

class AppHandle {
 public:
  // Receives every event emitted to the front end: its name and its payload as JSON text.
  using Emitter = std::function<bool(std::string_view event, std::string_view payload_json)>;
  // Handles one event from the front end; the payload is its JSON text.
  using Handler = std::function<void(std::string_view payload_json)>;
  using EventId = std::uint64_t;
  // Ends the process by starting this executable anew; returns only when that failed, with why.
  using RestartHook = std::function<std::string()>;

  // An application without a shell back end: emitted events go to `emitter`, no window exists.
  explicit AppHandle(Emitter emitter, ShellSettings settings = ShellSettings::from_environment());
  // The application of a shell back end.
  explicit AppHandle(std::shared_ptr<shell::Backend> backend, ShellSettings settings = ShellSettings::from_environment());

  const ShellSettings& settings() const;

  // The user's application data folder, or why it is unknown.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // The store plugin: the codec every store file is read and written with (plain JSON until the
  // application registers its own, before the first store is opened).
  void set_store_codec(shell::StoreCodec codec) const;
  // The store of `file_name` in the application data folder: one store per file, shared by every
  // caller, loaded on first use.
  std::expected<std::shared_ptr<shell::KeyValueStore>, std::string> open_store(std::string_view file_name) const;
  // Forgets the store of `file_name` (a pending change is written first); the next open reads it anew.
  void close_store(std::string_view file_name) const;
  // Writes every pending store change: at exit and before the program restarts itself.
  std::expected<void, std::string> flush_stores() const;

  // Emits `event` to every target of the application; false when it could not be delivered.
  bool emit(std::string_view event, std::string_view payload_json) const;

  // Registers `handler` for `event` until unlisten(); the id names the registration.
  EventId listen(std::string event, Handler handler) const;
  // As listen(), for the first delivery only.
  EventId once(std::string event, Handler handler) const;
  void unlisten(EventId id) const;
  // Registers `handler` for `event` from any source, for the life of the application.
  void listen_any(std::string event, Handler handler) const;

  // Delivers an event from the front end to its handlers, in the order they were registered.
  void deliver(std::string_view event, std::string_view payload_json) const;

  // Windows by label; acting on a window that does not exist does nothing and answers false.
  bool has_window(std::string_view label) const;
  bool window_action(std::string_view label, shell::WindowAction action) const;
  // The back end's window operations (shell/backend.hpp); kNoSuchWindow without a back end.
  shell::WindowResult<void> set_window_size(std::string_view label, shell::LogicalSize size) const;
  shell::WindowResult<void> set_window_position(std::string_view label, shell::PhysicalPosition position) const;
  shell::WindowResult<shell::PhysicalSize> window_outer_size(std::string_view label) const;
  shell::WindowResult<bool> window_is_visible(std::string_view label) const;
  shell::WindowResult<std::optional<shell::Monitor>> window_current_monitor(std::string_view label) const;
  // The display's monitors; none without a back end or a display.
  std::vector<shell::Monitor> available_monitors() const;

  // A command from the front end: to the installed handler, else rejected as unknown.
  void invoke(Invocation invocation) const;
  void set_invoke_handler(InvokeHandler handler) const;

  // Asks the shell to end the program with `code` (any thread).
  void exit(int code) const;
  // Ends the program by starting it anew through the hook the program installed. Returns only when
  // that is impossible (no hook, or the new start failed), with the reason.
  std::expected<void, std::string> restart() const;
  void set_restart_hook(RestartHook hook) const;

  // The executor the program's tasks run on (empty until the application has one).
  asio::any_io_executor executor() const;
  void set_executor(asio::any_io_executor executor) const;

  // State a plugin or the program keeps with the application, one object per type.
  template <class T>
  void manage(std::shared_ptr<T> state) const {
    put_state(typeid(T), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(typeid(T)));
  }

  // The back end, none for an application built from an emitter.
  std::shared_ptr<shell::Backend> backend() const;

 private:
  void put_state(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> get_state(std::type_index type) const;

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick_desktop
