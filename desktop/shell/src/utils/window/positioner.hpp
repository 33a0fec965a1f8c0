// The window positioner: where a window's anchor puts it. The tray keeps the icon's last rectangle
// here from its events; the tray handler and the windows' resize rule place windows from it. All
// positions are whole physical pixels, each half a whole-number division that drops the remainder.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/window.hpp"
#include "desktop/shell/src/utils/system_tray/tray_backend.hpp"

namespace tarnwick_desktop::utils::window {

// A host's coordinate as a whole pixel: the fraction dropped, clamped to the 32-bit signed range.
int whole_pixel(double value);

// Centred horizontally on the icon, its bottom edge on the icon's top edge; below the icon when
// there is no room above it.
shell::PhysicalPosition tray_centre(const system_tray::TrayRect& icon, shell::PhysicalSize window);
// The monitor the icon is on: the first whose area holds the icon's centre; none when none does.
std::optional<shell::Monitor> monitor_holding(const std::vector<shell::Monitor>& monitors, const system_tray::TrayRect& icon);
// A tray-centred position moved just enough for the whole window to be on the icon's monitor:
// across, inside the work area (clear of a panel at the side); up and down, inside the monitor,
// since the window's edge meets the icon, which sits in a panel outside the work area. Where the
// window is larger than that, its left or top edge is kept.
shell::PhysicalPosition on_monitor(shell::PhysicalPosition position, shell::PhysicalSize window, const shell::Monitor& monitor);
shell::PhysicalPosition monitor_centre(const shell::Monitor& monitor, shell::PhysicalSize window);
// The corner where the notification area usually is: the bottom-right of the work area.
shell::PhysicalPosition work_area_bottom_right(const shell::Monitor& monitor, shell::PhysicalSize window);

// The icon's rectangle as the tray's events last reported it. Kept as application state.
class TrayRectangle {
 public:
  // Every event but a double click carries the rectangle to keep.
  void record(const system_tray::TrayIconEvent& event);
  std::optional<system_tray::TrayRect> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<system_tray::TrayRect> rect_;
};

// The position the window's anchor gives it now: the monitor's centre for "about", the tray's
// centre for every other window, kept on the icon's monitor (the bottom-right of its monitor's work
// area while no rectangle is known). None when the window has no current monitor to go by, or no
// size yet: it stays where it is. `size` is the window's size where the caller knows it better than
// the display can say yet (a resize event's: the display may still report the size from before).
shell::WindowResult<std::optional<shell::PhysicalPosition>> anchor_position(
    const AppHandle& app, std::string_view label, std::optional<shell::PhysicalSize> size = std::nullopt);
// Moves the window to anchor_position(); nothing when there is none.
shell::WindowResult<void> move_to_anchor(const AppHandle& app, std::string_view label,
                                         std::optional<shell::PhysicalSize> size = std::nullopt);

}  // namespace tarnwick_desktop::utils::window
