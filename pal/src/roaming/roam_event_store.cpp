#include "pal/src/roaming/roam_event_store.hpp"

#include <fmt/format.h>

#include "rpc/src/debug_text.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::roaming {
namespace {

constexpr std::string_view roam_store_log_target = "pal::roaming";

std::mutex g_store_mutex;
std::shared_ptr<RoamEventStore> g_store;

std::string events_debug_text(const auto& events) {
  std::vector<std::string> rendered;
  rendered.reserve(events.size());
  for (const auto& event : events) rendered.push_back(tarnwick_rpc::debug_text(event));
  return tarnwick::debug::list(rendered);
}

}  // namespace

std::string_view roam_event_reason_name(int reason) {
  switch (reason) {
    case tarnwick::ROAM_REASON_CONNECTION_COMPLETED: return "ConnectionCompleted";
    case tarnwick::ROAM_REASON_CONNECTION_FAILED: return "ConnectionFailed";
    case tarnwick::ROAM_REASON_ROAM_COMPLETED: return "RoamCompleted";
    case tarnwick::ROAM_REASON_ROAM_FAILED_RETRYING: return "RoamFailedRetrying";
    case tarnwick::ROAM_REASON_DISCONNECTED: return "Disconnected";
    default: return "Unspecified";
  }
}

std::size_t RoamEventStore::trim_locked() {
  std::size_t dropped = 0;
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    tarnwick::log::warn(roam_store_log_target, fmt::format("Roam event store is full, dropped the {} oldest events", dropped),
                        {{"dropped", std::to_string(dropped)}, {"capacity", std::to_string(capacity_)}});
  }
  return dropped;
}

void RoamEventStore::append(tarnwick::RoamEvent event) {
  std::lock_guard guard(mutex_);
  if (tarnwick::log::enabled(tarnwick::log::Level::Debug, roam_store_log_target)) {
    tarnwick::log::debug(roam_store_log_target, fmt::format("Received {}", roam_event_reason_name(event.reason())));
  }
  events_.push_back(std::move(event));
  trim_locked();
}

std::vector<tarnwick::RoamEvent> RoamEventStore::take() {
  std::lock_guard guard(mutex_);
  std::vector<tarnwick::RoamEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

void RoamEventStore::preserve(std::vector<tarnwick::RoamEvent> events) {
  std::lock_guard guard(mutex_);
  for (auto it = events.rbegin(); it != events.rend(); ++it) events_.push_front(std::move(*it));
  trim_locked();
  if (tarnwick::log::enabled(tarnwick::log::Level::Info, roam_store_log_target)) {
    tarnwick::log::info(roam_store_log_target, "New events list " + events_debug_text(events_));
  }
}

std::shared_ptr<RoamEventStore> roam_store() {
  std::lock_guard guard(g_store_mutex);
  return g_store;
}

bool roam_store_is_set() { return roam_store() != nullptr; }

bool publish_roam_store() {
  std::lock_guard guard(g_store_mutex);
  if (g_store) return false;
  g_store = std::make_shared<RoamEventStore>();
  return true;
}

std::vector<tarnwick::RoamEvent> take_roam_events() {
  auto store = roam_store();
  if (!store) return {};
  return store->take();
}

void preserve_roam_events(std::vector<tarnwick::RoamEvent> events) {
  if (tarnwick::log::enabled(tarnwick::log::Level::Trace, roam_store_log_target)) {
    tarnwick::log::trace(roam_store_log_target, fmt::format("Preserving ({}) events\n{}", events.size(), events_debug_text(events)));
  }
  auto store = roam_store();
  if (!store) {
    tarnwick::log::error(roam_store_log_target, "Failed to preserve roam events when tracking has not yet started");
    return;
  }
  store->preserve(std::move(events));
}

}  // namespace pal::roaming
