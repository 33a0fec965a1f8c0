// Windows of the application, known by their label ("main", "about"). The back end decides whether
// a window really exists: the headless one has none and says so when asked to act on one.
#pragma once

#include <expected>
#include <optional>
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

// Geometry in physical (device) pixels unless named logical.
struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// The monitor a window is on: its whole area and the part panels and docks leave free.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// The answer of a window operation: its value, or why there is none. A window that does not exist
// (or no longer does) is kNoSuchWindow.
inline constexpr std::string_view kNoSuchWindow = "no such window";
template <class T>
using WindowResult = std::expected<T, std::string>;

// What a window reports to the window-event hook.
enum class WindowEventKind { Resized, Focused, Unfocused, CloseRequested, Destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  PhysicalSize size{};  // Resized: the new outer size
};

}  // namespace tarnwick_desktop::shell
