/*
 * Works out where a shell window should sit. It uses the tray icon's last rectangle, the monitors
 * and the window's size, and returns the result as whole physical pixels. Host coordinates arrive
 * as doubles and are cut to 32-bit integers by whole_pixel. All other arithmetic runs in 64 bits
 * and is clamped back by clamp_sum, so sums at the edge of the range saturate rather than wrap.
 * TrayRectangle is the only shared state: tray events write it under a mutex and anchor_position
 * reads a copy of it. anchor_position picks one of three placements: tray-centred and kept on the
 * icon's monitor, monitor-centred for "about", or the work area's bottom-right corner;
 * move_to_anchor applies the choice.
 */
#include "desktop/shell/src/utils/window/positioner.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::window {

// NaN becomes 0. Truncation goes toward zero, so 3.9 gives 3 and -2.7 gives -2. The bounds are
// checked while the value is still a double, because converting a double outside int's range is
// undefined; 1e12 therefore gives INT32_MAX.
int whole_pixel(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  const double whole = std::trunc(value);
  if (whole <= lowest) return std::numeric_limits<std::int32_t>::min();
  if (whole >= highest) return std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(whole);
}

namespace {

// Sums and differences of 32-bit pixels, kept in range rather than wrapped.
int clamp_sum(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(value);
}

}  // namespace

shell::PhysicalPosition tray_centre(const system_tray::TrayRect& icon, shell::PhysicalSize window) {
  const std::int64_t x = whole_pixel(icon.x), y = whole_pixel(icon.y);
  const std::int64_t width = whole_pixel(icon.width), height = whole_pixel(icon.height);
  const std::int64_t above = y - window.height;
  // For example, an icon at (1000, 1040) sized 24x24 with a 380x600 window gives above = 440,
  // which is not negative, so the result is (1000 + 12 - 190, 440) = (822, 440). With the icon at
  // y = 10, above = -590, so the top goes to 10 + 24 = 34, just under the icon. The room test
  // compares against coordinate 0, not against a monitor's top.
  return {clamp_sum(x + width / 2 - window.width / 2), clamp_sum(above >= 0 ? above : y + height)};
}

std::optional<shell::Monitor> monitor_holding(const std::vector<shell::Monitor>& monitors, const system_tray::TrayRect& icon) {
  // Halving truncates, so an icon 25 wide at x = 100 has its centre at 112.
  const std::int64_t x = std::int64_t{whole_pixel(icon.x)} + whole_pixel(icon.width) / 2;
  const std::int64_t y = std::int64_t{whole_pixel(icon.y)} + whole_pixel(icon.height) / 2;
  for (const auto& monitor : monitors) {
    const std::int64_t left = monitor.position.x, top = monitor.position.y;
    // The bounds are half-open: the column at left + width belongs to a monitor further right.
    // Where monitors overlap, the earlier one in the list wins.
    if (x >= left && x < left + monitor.size.width && y >= top && y < top + monitor.size.height) return monitor;
  }
  return std::nullopt;
}

namespace {

// The start of a span of `length` that lies inside [low, low + room), moved as little as may be;
// `low` where the span is longer than the room.
int inside(int start, int length, std::int64_t low, std::int64_t room) {
  std::int64_t at = start;
  // The far edge is fitted first and the near edge second, so the near edge wins when the span is
  // longer than the room. For example, start 900, length 380, low 0, room 1200: 1280 > 1200 moves
  // at to 820. With length 1500, at becomes -300 and is then raised to 0.
  if (at + length > low + room) at = low + room - length;
  if (at < low) at = low;
  return clamp_sum(at);
}

}  // namespace

shell::PhysicalPosition on_monitor(shell::PhysicalPosition position, shell::PhysicalSize window, const shell::Monitor& monitor) {
  return {inside(position.x, window.width, monitor.work_area_position.x, monitor.work_area_size.width),
          inside(position.y, window.height, monitor.position.y, monitor.size.height)};
}

shell::PhysicalPosition monitor_centre(const shell::Monitor& monitor, shell::PhysicalSize window) {
  // For example, a 2560x1440 monitor at (1920, 0) and a 380x600 window give (1920 + 1280 - 190,
  // 720 - 300) = (3010, 420).
  return {clamp_sum(std::int64_t{monitor.position.x} + monitor.size.width / 2 - window.width / 2),
          clamp_sum(std::int64_t{monitor.position.y} + monitor.size.height / 2 - window.height / 2)};
}

shell::PhysicalPosition work_area_bottom_right(const shell::Monitor& monitor, shell::PhysicalSize window) {
  const auto& at = monitor.work_area_position;
  const auto& size = monitor.work_area_size;
  // For example, a 1920x1040 work area at (0, 0) and a 380x600 window give (1540, 440).
  return {clamp_sum(std::int64_t{at.x} + size.width - window.width),
          clamp_sum(std::int64_t{at.y} + size.height - window.height)};
}

void TrayRectangle::record(const system_tray::TrayIconEvent& event) {
  // A double click leaves the kept rectangle as it was. The lock pairs with last(), which may run
  // on another thread.
  if (event.kind == system_tray::TrayIconEvent::Kind::DoubleClick) return;
  std::lock_guard lock(mutex_);
  rect_ = event.rect;
}

std::optional<system_tray::TrayRect> TrayRectangle::last() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller never holds a reference into the shared
  // state.
  return rect_;
}

shell::WindowResult<std::optional<shell::PhysicalPosition>> anchor_position(const AppHandle& app, std::string_view label,
                                                                            std::optional<shell::PhysicalSize> known) {
  // A size the caller passes is trusted over the display's answer. Only the display query can
  // fail, and its error is returned unchanged.
  auto size = known ? shell::WindowResult<shell::PhysicalSize>(*known) : app.window_outer_size(label);
  if (!size) return std::unexpected(size.error());
  // A window the display has not sized yet (just mapped): its resize will place it.
  if (size->width <= 0 || size->height <= 0) return std::nullopt;
  // "about" never uses the tray rectangle, even when one is known.
  if (label != "about") {
    if (auto rectangle = app.state<TrayRectangle>()) {
      if (auto rect = rectangle->last()) {
        const auto centred = tray_centre(*rect, *size);
        // When no monitor holds the icon's centre, the tray-centred position is returned without
        // any clamping.
        if (auto monitor = monitor_holding(app.available_monitors(), *rect)) return on_monitor(centred, *size, *monitor);
        return centred;
      }
    }
  }
  auto monitor = app.window_current_monitor(label);
  if (!monitor) return std::unexpected(monitor.error());
  // No current monitor is not an error: the window keeps its place.
  if (!*monitor) return std::nullopt;
  if (label == "about") return monitor_centre(**monitor, *size);
  return work_area_bottom_right(**monitor, *size);
}

shell::WindowResult<void> move_to_anchor(const AppHandle& app, std::string_view label,
                                         std::optional<shell::PhysicalSize> size) {
  auto position = anchor_position(app, label, size);
  if (!position) return std::unexpected(position.error());
  // No position counts as success, and nothing is logged or moved.
  if (!*position) return {};
  tarnwick::log::debug("tarnwick_desktop::utils::window::positioner", "Window moved to its anchor",
                       {{"window", std::string(label)},
                        {"x", std::to_string((*position)->x)},
                        {"y", std::to_string((*position)->y)}});
  // The move's own error, such as kNoSuchWindow, is what the caller receives.
  return app.set_window_position(label, **position);
}

}  // namespace tarnwick_desktop::utils::window
