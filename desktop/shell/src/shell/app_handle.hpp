// The application handle: the one way desktop code talks to the web front end. Events go out by
// name with a JSON payload; events the front end sends ("app-live", "updated-token") reach the
// handlers registered for their name. Copies share one application.
//
// The application shell behind it is pluggable: the program's window shell, or a test driver that
// prints what is emitted and feeds in what a front end would send.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/src/shell/key_value_store.hpp"
#include "desktop/shell/src/shell/shell_settings.hpp"

namespace tarnwick_desktop {

class AppHandle {
 public:
  // Receives every event emitted to the front end: its name and its payload as JSON text.
  using Emitter = std::function<bool(std::string_view event, std::string_view payload_json)>;
  // Handles one event from the front end; the payload is its JSON text.
  using Handler = std::function<void(std::string_view payload_json)>;

  explicit AppHandle(Emitter emitter, ShellSettings settings = ShellSettings::from_environment());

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

  // Ends the program by starting it anew: pending store changes are written, then the restart hook
  // runs (the program's, which starts this executable again and ends this process). The hook
  // returns only when that failed, with why; without a hook a warning is logged. Either way
  // restart() then returns the reason.
  using RestartHook = std::function<std::string()>;
  void set_restart_hook(RestartHook hook) const;
  std::expected<void, std::string> restart() const;
  // Emits `event` to every target of the application; false when it could not be delivered.
  bool emit(std::string_view event, std::string_view payload_json) const;

  // Registers `handler` for `event` from any source, for the life of the application.
  void listen_any(std::string event, Handler handler) const;

  // Delivers an event from the front end to its handlers, in the order they were registered.
  void deliver(std::string_view event, std::string_view payload_json) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick_desktop
