#include "desktop/shell/src/shell/app_handle.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick_desktop {

struct AppHandle::Shared {
  explicit Shared(Emitter e) : emitter(std::move(e)) {}
  Emitter emitter;
  std::mutex mutex;
  std::vector<std::pair<std::string, Handler>> handlers;
};

AppHandle::AppHandle(Emitter emitter) : shared_(std::make_shared<Shared>(std::move(emitter))) {}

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
