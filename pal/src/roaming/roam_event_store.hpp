// The roam events the tracker produced and the runtime has not collected yet, oldest first.
//
// One store per process, published when roam tracking starts and kept until the process ends.
// The store is bounded: when it would hold more than its capacity, the oldest events go first,
// with a WARN line, so a runtime that stops collecting cannot make it grow without end.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/src/messages.hpp"

namespace pal::roaming {

// "ConnectionCompleted", "ConnectionFailed", "RoamCompleted", "RoamFailedRetrying",
// "Disconnected"; "Unspecified" for every other value.
std::string_view roam_event_reason_name(int reason);

class RoamEventStore {
 public:
  static constexpr std::size_t kCapacity = 1000;
  explicit RoamEventStore(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // At the back (newest).
  void append(tarnwick::RoamEvent event);
  // Everything held, oldest first; the store is left empty.
  std::vector<tarnwick::RoamEvent> take();
  // At the front, in their given order, ahead of everything held.
  void preserve(std::vector<tarnwick::RoamEvent> events);

 private:
  // Drops the oldest events beyond the capacity; the number dropped. The lock is held.
  std::size_t trim_locked();

  std::size_t capacity_;
  std::mutex mutex_;
  std::deque<tarnwick::RoamEvent> events_;
};

// The error of starting roam tracking: "Failed to start tracking roam events - <text>".
struct RoamTrackingStartError {
  std::string text;
  std::string display() const { return "Failed to start tracking roam events - " + text; }
};

// The process-wide store: null until tracking started.
std::shared_ptr<RoamEventStore> roam_store();
bool roam_store_is_set();
// Publishes a new empty store; false, leaving the published one, when one was already set.
bool publish_roam_store();

// Everything the store holds, oldest first (empty before tracking started).
std::vector<tarnwick::RoamEvent> take_roam_events();
// Hands events back, ahead of the newer ones; before tracking started they are dropped with an
// ERROR line.
void preserve_roam_events(std::vector<tarnwick::RoamEvent> events);

}  // namespace pal::roaming
