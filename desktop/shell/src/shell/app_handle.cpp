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
    std::shared_ptr<Handler> handler;
    bool once;
  };

  Emitter emitter;
  std::shared_ptr<shell::Backend> backend;
  mutable std::mutex mutex;
  EventId next_id = 1;
  std::vector<Registration> handlers;
  InvokeHandler invoke_handler;
  RestartHook restart_hook;
  asio::any_io_executor executor;
  std::filesystem::path data_dir;
  std::map<std::type_index, std::shared_ptr<void>> states;

  EventId add(std::string event, Handler handler, bool once) {
    std::lock_guard lock(mutex);
    const EventId id = next_id++;
    handlers.push_back({id, std::move(event), std::make_shared<Handler>(std::move(handler)), once});
    return id;
  }
};

AppHandle::AppHandle(Emitter emitter) : shared_(std::make_shared<Shared>()) { shared_->emitter = std::move(emitter); }

AppHandle::AppHandle(std::shared_ptr<shell::Backend> backend) : shared_(std::make_shared<Shared>()) {
  shared_->backend = std::move(backend);
}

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

void AppHandle::unlisten(EventId id) const {
  std::lock_guard lock(shared_->mutex);
  std::erase_if(shared_->handlers, [id](const Shared::Registration& r) { return r.id == id; });
}

void AppHandle::listen_any(std::string event, Handler handler) const { listen(std::move(event), std::move(handler)); }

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

void AppHandle::invoke(Invocation invocation) const {
  InvokeHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    handler = shared_->invoke_handler;
  }
  if (handler && handler(*this, invocation)) return;
  if (invocation.reply) invocation.reply(std::unexpected("command " + invocation.command + " not found"));
}

void AppHandle::set_invoke_handler(InvokeHandler handler) const {
  std::lock_guard lock(shared_->mutex);
  shared_->invoke_handler = std::move(handler);
}

void AppHandle::exit(int code) const {
  if (shared_->backend) {
    shared_->backend->request_exit(code);
  } else {
    tarnwick::log::debug(app_handle_log_target, "Exit requested without a shell", {{"code", std::to_string(code)}});
  }
}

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

asio::any_io_executor AppHandle::executor() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->executor;
}

void AppHandle::set_executor(asio::any_io_executor executor) const {
  std::lock_guard lock(shared_->mutex);
  shared_->executor = std::move(executor);
}

std::filesystem::path AppHandle::data_dir() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->data_dir;
}

void AppHandle::set_data_dir(std::filesystem::path dir) const {
  std::lock_guard lock(shared_->mutex);
  shared_->data_dir = std::move(dir);
}

std::shared_ptr<shell::Backend> AppHandle::backend() const { return shared_->backend; }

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
