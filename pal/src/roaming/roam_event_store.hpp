// The roam events the tracker produced and the runtime has not collected yet, oldest first.
//
// One store per process, published when roam tracking starts and kept until the process ends.
// The store is bounded, in events and in the bytes of their messages: when it would hold more than
// either, the oldest events go first, with a WARN line, so that a runtime that stops collecting, or
// a script that hands back events of its own making, cannot make it grow without end. A message
// handed back keeps at most `kPreservedMessageBytes` of its text; the tracker's own events, whose
// messages are a few words, are kept as they come.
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
  static constexpr std::size_t kMessageBytesCapacity = 1024 * 1024;
  static constexpr std::size_t kPreservedMessageBytes = 1024;
  explicit RoamEventStore(std::size_t capacity = kCapacity, std::size_t message_bytes_capacity = kMessageBytesCapacity)
      : capacity_(capacity), message_bytes_capacity_(message_bytes_capacity) {}

  // At the back (newest).
  void append(tarnwick::RoamEvent event);
  // Everything held, oldest first; the store is left empty.
  std::vector<tarnwick::RoamEvent> take();
  // At the front, in their given order, ahead of everything held; each message cut to
  // `kPreservedMessageBytes` (on a UTF-8 boundary, ending " [cut]").
  void preserve(std::vector<tarnwick::RoamEvent> events);

 private:
  // Drops the oldest events beyond either capacity; the number dropped. The lock is held.
  std::size_t trim_locked();

  std::size_t capacity_;
  std::size_t message_bytes_capacity_;
  std::size_t message_bytes_ = 0;  // of the messages held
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
