// Windows of the application, known by their label ("main", "about"). The back end decides whether
// a window really exists: the headless one has none and says so when asked to act on one.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick_desktop::shell {

struct WindowDefinition {
  std::string label;
  std::string url;  // inside the embedded assets
  std::string title;
  int width = 0;   // logical pixels
  int height = 0;
};

enum class WindowAction { Show, Hide, SetFocus, Close };
std::string_view window_action_name(WindowAction action);

// What a window reports to the window-event hook.
enum class WindowEventKind { Resized, Focused, Unfocused, CloseRequested, Destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

}  // namespace tarnwick_desktop::shell
