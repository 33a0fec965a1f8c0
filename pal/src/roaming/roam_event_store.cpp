/*
 * Holds roam events between the tracker and the runtime in one locked deque, with the newest at
 * the back. append adds at the back and take empties the store. preserve puts collected events
 * back at the front, and every insertion ends with trim_locked, which drops from the front until
 * both the event count and the summed message bytes fit. message_bytes_ is kept in step with the
 * deque on every push, pop and clear. The process-wide store is a shared pointer published once
 * under its own mutex.
 */
#include "pal/src/roaming/roam_event_store.hpp"

#include <fmt/format.h>

#include "rpc/src/debug_text.hpp"
#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace pal::roaming {
namespace {

constexpr std::string_view roam_store_log_target = "pal::roaming";

std::mutex g_store_mutex;
std::shared_ptr<RoamEventStore> g_store;

// An event without a message counts zero bytes toward the message budget.
std::size_t message_bytes(const tarnwick::RoamEvent& event) { return event.has_message() ? event.message().size() : 0; }

// The events as a log line repeats them: at most `max_bytes`, each message as much of it as a
// preserved event keeps, then how many events were left out.
std::string events_debug_text(const auto& events, std::size_t max_bytes) {
  const tarnwick_rpc::DebugTextLimits limits{.text_bytes = RoamEventStore::kPreservedMessageBytes};
  return tarnwick::debug::list_within(
      events.size(), [&](std::size_t i) { return tarnwick_rpc::debug_text(events[i], limits); }, max_bytes);
}

// A log line that renders events: its prefix and the list, at most `kDataBytesEchoed` in all.
std::string events_line(std::string prefix, const auto& events) {
  // The list gets whatever budget is left after the prefix, or zero when the prefix alone fills
  // it.
  const std::size_t room = tarnwick::utils::kDataBytesEchoed > prefix.size() ? tarnwick::utils::kDataBytesEchoed - prefix.size() : 0;
  return prefix + events_debug_text(events, room);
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
  // Drops from the front, so over capacity the oldest go first, and preserved events go before the
  // rest because they sit in front. With capacity 1000 and 1001 events, one is dropped. An
  // appended event whose message alone exceeds the byte capacity keeps the sum over it until that
  // event too is popped, which leaves the store empty.
  while (!events_.empty() && (events_.size() > capacity_ || message_bytes_ > message_bytes_capacity_)) {
    message_bytes_ -= message_bytes(events_.front());
    events_.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    tarnwick::log::warn(roam_store_log_target, fmt::format("Roam event store is full, dropped the {} oldest events", dropped),
                        {{"dropped", std::to_string(dropped)},
                         {"capacity", std::to_string(capacity_)},
                         {"message_bytes_capacity", std::to_string(message_bytes_capacity_)}});
  }
  return dropped;
}

void RoamEventStore::append(tarnwick::RoamEvent event) {
  std::lock_guard guard(mutex_);
  // Checked first so the reason name is not formatted when debug lines are off.
  if (tarnwick::log::enabled(tarnwick::log::Level::Debug, roam_store_log_target)) {
    tarnwick::log::debug(roam_store_log_target, fmt::format("Received {}", roam_event_reason_name(event.reason())));
  }
  message_bytes_ += message_bytes(event);
  events_.push_back(std::move(event));
  trim_locked();
}

std::vector<tarnwick::RoamEvent> RoamEventStore::take() {
  std::lock_guard guard(mutex_);
  // Moves the events out; the byte counter is reset together with the deque so the two stay equal.
  std::vector<tarnwick::RoamEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  message_bytes_ = 0;
  return out;
}

void RoamEventStore::preserve(std::vector<tarnwick::RoamEvent> events) {
  // Cut before the lock: a script may hand back megabytes of message.
  for (auto& event : events) {
    if (message_bytes(event) > kPreservedMessageBytes)
      event.set_message(tarnwick::utils::cut_text(event.message(), kPreservedMessageBytes));
  }
  std::lock_guard guard(mutex_);
  // Pushing in reverse keeps the given order: [a, b] handed back to [c] becomes [b, c], then [a,
  // b, c].
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    message_bytes_ += message_bytes(*it);
    events_.push_front(std::move(*it));
  }
  trim_locked();
  if (tarnwick::log::enabled(tarnwick::log::Level::Info, roam_store_log_target)) {
    tarnwick::log::info(roam_store_log_target, events_line("New events list ", events_));
  }
}

// Returns a copy of the pointer, so the store stays alive for the caller after the lock is
// released.
std::shared_ptr<RoamEventStore> roam_store() {
  std::lock_guard guard(g_store_mutex);
  return g_store;
}

bool roam_store_is_set() { return roam_store() != nullptr; }

bool publish_roam_store() {
  std::lock_guard guard(g_store_mutex);
  // Only the first call creates a store; later calls leave it and its events untouched.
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
  // Logged before the store is looked up, so events dropped for lack of a store still appear at
  // trace level.
  if (tarnwick::log::enabled(tarnwick::log::Level::Trace, roam_store_log_target)) {
    tarnwick::log::trace(roam_store_log_target, events_line(fmt::format("Preserving ({}) events\n", events.size()), events));
  }
  auto store = roam_store();
  if (!store) {
    tarnwick::log::error(roam_store_log_target, "Failed to preserve roam events when tracking has not yet started");
    return;
  }
  store->preserve(std::move(events));
}

}  // namespace pal::roaming
