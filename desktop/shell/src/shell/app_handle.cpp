#include "desktop/shell/src/shell/app_handle.hpp"

#include <mutex>

#include "runtime/src/utils/log.hpp"
#include <utility>
#include <vector>

namespace tarnwick_desktop {

struct AppHandle::Shared {
  Shared(Emitter e, ShellSettings s) : emitter(std::move(e)), settings(std::move(s)) {}
  Emitter emitter;
  const ShellSettings settings;
  std::mutex mutex;
  std::vector<std::pair<std::string, Handler>> handlers;
  shell::StoreCodec store_codec = shell::plain_json_codec();
  std::unique_ptr<shell::StoreCollection> stores;  // made with the codec at the first open
  RestartHook restart_hook;
};

AppHandle::AppHandle(Emitter emitter, ShellSettings settings)
    : shared_(std::make_shared<Shared>(std::move(emitter), std::move(settings))) {}

const ShellSettings& AppHandle::settings() const { return shared_->settings; }

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  if (shared_->settings.app_data_dir.empty()) {
    return std::unexpected(std::string("the user's application data folder is unknown (neither XDG_CONFIG_HOME nor HOME is set)"));
  }
  return shared_->settings.app_data_dir;
}

void AppHandle::set_store_codec(shell::StoreCodec codec) const {
  std::lock_guard lock(shared_->mutex);
  shared_->store_codec = std::move(codec);
}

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

void AppHandle::close_store(std::string_view file_name) const {
  auto dir = app_data_dir();
  if (!dir) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->stores) shared_->stores->close(*dir / std::string(file_name));
}

std::expected<void, std::string> AppHandle::flush_stores() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->stores) return {};
  return shared_->stores->flush_all();
}

bool AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  return shared_->emitter ? shared_->emitter(event, payload_json) : false;
}

void AppHandle::listen_any(std::string event, Handler handler) const {
  std::lock_guard lock(shared_->mutex);
  shared_->handlers.emplace_back(std::move(event), std::move(handler));
}

void AppHandle::deliver(std::string_view event, std::string_view payload_json) const {
  std::vector<Handler> matching;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [name, handler] : shared_->handlers)
      if (name == event) matching.push_back(handler);
  }
  // Handlers run without the lock, so one may register another or emit.
  for (const auto& handler : matching) handler(payload_json);
}

}  // namespace tarnwick_desktop

namespace tarnwick_desktop {

void AppHandle::set_restart_hook(RestartHook hook) const {
  std::lock_guard lock(shared_->mutex);
  shared_->restart_hook = std::move(hook);
}

std::expected<void, std::string> AppHandle::restart() const {
  if (auto flushed = flush_stores(); !flushed) {
    tarnwick::log::error("tarnwick_desktop::shell::app_handle", "Failed to save a store before restarting",
                         {{"error", flushed.error()}});
  }
  RestartHook hook;
  {
    std::lock_guard lock(shared_->mutex);
    hook = shared_->restart_hook;
  }
  if (!hook) {
    tarnwick::log::warn("tarnwick_desktop::shell::app_handle", "No restart is available; the program keeps running");
    return std::unexpected(std::string("No restart is available"));
  }
  return std::unexpected(hook());
}

}  // namespace tarnwick_desktop
