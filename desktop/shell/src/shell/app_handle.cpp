/*
 * Keeps all of the application handle's state in one Shared object, reached through shared_: an
 * emitter or a backend, the settings, a store collection made lazily, the event-handler table, the
 * invoke handler, the restart hook, the executor and a map of per-type states. One mutex guards
 * every field that changes after construction, and each call holds it only long enough to read or
 * swap a value. Handlers, invoke handlers and restart hooks are copied out under the lock and then
 * run without it. Window calls go to the backend, and without one they report kNoSuchWindow or
 * return empty values.
 */
#include "desktop/shell/src/shell/app_handle.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop/shell/src/shell/backend.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop {
namespace {

constexpr std::string_view app_handle_log_target = "tarnwick_desktop::shell";

}  // namespace

struct AppHandle::Shared {
  struct Registration {
    EventId id;
    std::string event;
    // Held through shared_ptr so deliver can copy it out and still run it after unlisten has
    // erased its registration.
    std::shared_ptr<Handler> handler;
    bool once;
  };

  explicit Shared(ShellSettings s) : settings(std::move(s)) {}
  Emitter emitter;
  std::shared_ptr<shell::Backend> backend;
  const ShellSettings settings;
  // Only read when the collection is first made, so set_store_codec after the first open_store no
  // longer changes anything.
  shell::StoreCodec store_codec = shell::plain_json_codec();
  std::unique_ptr<shell::StoreCollection> stores;  // made with the codec at the first open
  mutable std::mutex mutex;
  // Ids begin at 1 and only grow, so an id is never reused: the first listen returns 1 and a
  // following once returns 2.
  EventId next_id = 1;
  std::vector<Registration> handlers;
  InvokeHandler invoke_handler;
  RestartHook restart_hook;
  asio::any_io_executor executor;
  std::map<std::type_index, std::shared_ptr<void>> states;

  EventId add(std::string event, Handler handler, bool once) {
    std::lock_guard lock(mutex);
    const EventId id = next_id++;
    handlers.push_back({id, std::move(event), std::make_shared<Handler>(std::move(handler)), once});
    return id;
  }
};

// With an emitter and no backend, emit goes to the emitter and every window call fails or returns
// empty.
AppHandle::AppHandle(Emitter emitter, ShellSettings settings) : shared_(std::make_shared<Shared>(std::move(settings))) {
  shared_->emitter = std::move(emitter);
}

AppHandle::AppHandle(std::shared_ptr<shell::Backend> backend, ShellSettings settings)
    : shared_(std::make_shared<Shared>(std::move(settings))) {
  shared_->backend = std::move(backend);
}

const ShellSettings& AppHandle::settings() const { return shared_->settings; }

// An empty app_data_dir in the settings means the folder is unknown, and every store call depends
// on this check.
std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  if (shared_->settings.app_data_dir.empty()) {
    return std::unexpected(std::string("the user's application data folder is unknown (neither XDG_DATA_HOME nor HOME is set)"));
  }
  return shared_->settings.app_data_dir;
}

void AppHandle::set_store_codec(shell::StoreCodec codec) const {
  std::lock_guard lock(shared_->mutex);
  shared_->store_codec = std::move(codec);
}

// The collection is made on the first open with the codec current at that moment, and the file
// path is the data folder joined with file_name.
std::expected<std::shared_ptr<shell::KeyValueStore>, std::string> AppHandle::open_store(std::string_view file_name) const {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  shell::StoreCollection* stores = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stores) shared_->stores = std::make_unique<shell::StoreCollection>(shared_->store_codec);
    stores = shared_->stores.get();
  }
  // The collection lives as long as the application and has its own lock.
  return stores->open(*dir / std::string(file_name));
}

// Without a data folder or an opened collection this does nothing; unlike open_store, it closes
// while holding the handle's mutex.
void AppHandle::close_store(std::string_view file_name) const {
  auto dir = app_data_dir();
  if (!dir) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->stores) shared_->stores->close(*dir / std::string(file_name));
}

// When no store was ever opened, there is nothing to flush and this succeeds.
std::expected<void, std::string> AppHandle::flush_stores() const {
  shell::StoreCollection* stores = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    stores = shared_->stores.get();
  }
  if (!stores) return {};
  return stores->flush_all();
}

// The backend takes precedence; with neither a backend nor an emitter, nothing is sent and false
// is returned.
bool AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (shared_->backend) return shared_->backend->emit(event, payload_json);
  return shared_->emitter ? shared_->emitter(event, payload_json) : false;
}

AppHandle::EventId AppHandle::listen(std::string event, Handler handler) const {
  return shared_->add(std::move(event), std::move(handler), false);
}

AppHandle::EventId AppHandle::once(std::string event, Handler handler) const {
  return shared_->add(std::move(event), std::move(handler), true);
}

// An unknown id, or that of a one-shot handler that has already fired, changes nothing.
void AppHandle::unlisten(EventId id) const {
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->handlers, [id](const Shared::Registration& r) { return r.id == id; });
}

// Drops the id, so a handler added this way can never be unlistened.
void AppHandle::listen_any(std::string event, Handler handler) const { listen(std::move(event), std::move(handler)); }

// Handlers run in the order they were registered; an event that no one listens to does nothing.
void AppHandle::deliver(std::string_view event, std::string_view payload_json) const {
  std::vector<std::shared_ptr<Handler>> matching;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& registration : shared_->handlers)
      if (registration.event == event) matching.push_back(registration.handler);
    // A one-shot handler leaves the table before it runs, so a delivery from another thread
    // meanwhile cannot run it a second time.
    std::erase_if(shared_->handlers,
                  [event](const Shared::Registration& r) { return r.once && r.event == event; });
  }
  // Handlers run without the lock, so one may register another or emit.
  for (const auto& handler : matching) (*handler)(payload_json);
}

bool AppHandle::has_window(std::string_view label) const {
  return shared_->backend && shared_->backend->has_window(label);
}

bool AppHandle::window_action(std::string_view label, shell::WindowAction action) const {
  return shared_->backend && shared_->backend->window_action(label, action);
}

// With no backend these fail with kNoSuchWindow, the same text a missing window gives.
shell::WindowResult<void> AppHandle::set_window_size(std::string_view label, shell::LogicalSize size) const {
  if (!shared_->backend) return std::unexpected(std::string(shell::kNoSuchWindow));
  return shared_->backend->set_size(label, size);
}

shell::WindowResult<void> AppHandle::set_window_position(std::string_view label, shell::PhysicalPosition position) const {
  if (!shared_->backend) return std::unexpected(std::string(shell::kNoSuchWindow));
  return shared_->backend->set_position(label, position);
}

shell::WindowResult<shell::PhysicalSize> AppHandle::window_outer_size(std::string_view label) const {
  if (!shared_->backend) return std::unexpected(std::string(shell::kNoSuchWindow));
  return shared_->backend->outer_size(label);
}

shell::WindowResult<bool> AppHandle::window_is_visible(std::string_view label) const {
  if (!shared_->backend) return std::unexpected(std::string(shell::kNoSuchWindow));
  return shared_->backend->is_visible(label);
}

shell::WindowResult<std::optional<shell::Monitor>> AppHandle::window_current_monitor(std::string_view label) const {
  if (!shared_->backend) return std::unexpected(std::string(shell::kNoSuchWindow));
  return shared_->backend->current_monitor(label);
}

std::vector<shell::Monitor> AppHandle::available_monitors() const {
  if (!shared_->backend) return {};
  return shared_->backend->monitors();
}

// An installed handler that returns false, or no handler at all, answers with an error: command
// "foo" gets "Command foo not found", but only when a reply callback was given.
void AppHandle::invoke(Invocation invocation) const {
  InvokeHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    handler = shared_->invoke_handler;
  }
  if (handler && handler(*this, invocation)) return;
  if (invocation.reply) invocation.reply(std::unexpected("Command " + invocation.command + " not found"));
}

void AppHandle::set_invoke_handler(InvokeHandler handler) const {
  std::lock_guard lock(shared_->mutex);
  shared_->invoke_handler = std::move(handler);
}

// Without a backend an exit request is only logged at debug level, and the program keeps running.
void AppHandle::exit(int code) const {
  if (shared_->backend) {
    shared_->backend->request_exit(code);
  } else {
    tarnwick::log::debug(app_handle_log_target, "Exit requested without a shell", {{"code", std::to_string(code)}});
  }
}

// The hook's empty string means success, and any other text is returned as the failure.
std::expected<void, std::string> AppHandle::restart() const {
  RestartHook hook;
  {
    std::lock_guard lock(shared_->mutex);
    hook = shared_->restart_hook;
  }
  if (!hook) return std::unexpected(std::string("the program cannot restart itself: no restart hook is installed"));
  std::string failure = hook();
  if (failure.empty()) return {};
  return std::unexpected(std::move(failure));
}

void AppHandle::set_restart_hook(RestartHook hook) const {
  std::lock_guard lock(shared_->mutex);
  shared_->restart_hook = std::move(hook);
}

// Returns a default-constructed executor until set_executor has been called.
asio::any_io_executor AppHandle::executor() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->executor;
}

void AppHandle::set_executor(asio::any_io_executor executor) const {
  std::lock_guard lock(shared_->mutex);
  shared_->executor = std::move(executor);
}

std::shared_ptr<shell::Backend> AppHandle::backend() const { return shared_->backend; }

// A later put_state of the same type replaces the earlier state, and get_state returns nullptr for
// a type never put.
void AppHandle::put_state(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(shared_->mutex);
  shared_->states[type] = std::move(state);
}

std::shared_ptr<void> AppHandle::get_state(std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto found = shared_->states.find(type);
  return found == shared_->states.end() ? nullptr : found->second;
}

}  // namespace tarnwick_desktop
