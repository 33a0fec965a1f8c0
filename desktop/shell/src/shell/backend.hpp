// What an application shell back end provides: delivery of events to the front end, the windows,
// and the event loop of the main thread. The headless back end has no window; a windowed one stands
// beside it behind this same interface, so nothing above it knows which one runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/window.hpp"

namespace tarnwick_desktop::shell {

// Events of the run loop that the program's run callback sees.
struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  std::optional<int> exit_code;  // ExitRequested: the code asked for, none when the shell decided
};

// Where the back end hands what happens on its side: events of the windows, and events the front
// end sends.
struct BackendSinks {
  std::function<void(const WindowEvent&)> window_event;
  std::function<void(std::string_view event, std::string_view payload_json)> from_front_end;
  // A page's call of one of the program's commands.
  std::function<void(Invocation invocation)> invoke;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by the application before any window exists.
  virtual void attach(BackendSinks sinks) = 0;

  // Hands an event to every page of the front end; false when it could not be delivered. Called
  // from any thread.
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
  // Creates a window of the application context; called by the application before the loop runs.
  virtual void create_window(const WindowDefinition& window) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Acts on a window; false when the window does not exist.
  virtual bool window_action(std::string_view label, WindowAction action) = 0;

  // Window operations, from any thread; a windowed back end runs them on its loop's thread and
  // waits for the answer, so they must not be called from inside a task that loop waits on. A label
  // without a window answers kNoSuchWindow.
  // The size of the window's content, in logical pixels (what a page asks for).
  virtual WindowResult<void> set_size(std::string_view label, LogicalSize size) = 0;
  // The position of the window's outer top-left corner on the virtual screen.
  virtual WindowResult<void> set_position(std::string_view label, PhysicalPosition position) = 0;
  // The size of the window with its frame (none here: the windows are undecorated).
  virtual WindowResult<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual WindowResult<bool> is_visible(std::string_view label) = 0;
  // The monitor the window is on; none when the display reports none for it.
  virtual WindowResult<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  // The display's monitors, in the display's order; none without a display.
  virtual std::vector<Monitor> monitors() = 0;
  // Asks the loop to end with `code` (none: the shell itself decided to end). Any thread.
  virtual void request_exit(std::optional<int> code) = 0;
  // Whether windows are really shown (a windowed back end) rather than stood in for.
  virtual bool windowed() const { return false; }
  // Runs `task` on the loop's thread, in order.
  virtual void post(std::function<void()> task) = 0;
  // Runs the event loop on the calling thread: `on_event` sees Ready once, each ExitRequested and
  // finally Exit; returns the status the process ends with. An exit request made while an earlier
  // one is handled supersedes it.
  virtual int run(std::function<void(const RunEvent&)> on_event) = 0;
};

}  // namespace tarnwick_desktop::shell
