// The application handle: the one way desktop code talks to the web front end. Events go out by
// name with a JSON payload; events the front end sends ("app-live", "updated-token") reach the
// handlers registered for their name. Copies share one application.
//
// The application shell behind it is pluggable: the program's window shell, or a test driver that
// prints what is emitted and feeds in what a front end would send.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick_desktop {

class AppHandle {
 public:
  // Receives every event emitted to the front end: its name and its payload as JSON text.
  using Emitter = std::function<bool(std::string_view event, std::string_view payload_json)>;
  // Handles one event from the front end; the payload is its JSON text.
  using Handler = std::function<void(std::string_view payload_json)>;

  explicit AppHandle(Emitter emitter);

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
