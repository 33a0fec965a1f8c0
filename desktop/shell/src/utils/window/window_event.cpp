#include "desktop/shell/src/utils/window/window_event.hpp"

#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"
#include "desktop/shell/src/utils/window/positioner.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::window::window_event {
namespace {

// A window that lost the focus goes, unless a tray dialog took the focus from it.
void hide_for_lost_focus(const AppHandle& app, std::string_view label) {
  if (system_tray::is_dialog_open()) return;
  if (!app.window_action(label, shell::WindowAction::Hide)) {
    tarnwick::log::warn(log_target, "Error hiding window on window event", {{"error", std::string(shell::kNoSuchWindow)}});
  }
}

}  // namespace

void handle_window_event(const AppHandle& app, const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::Resized: {
      auto visible = app.window_is_visible(event.label);
      if (!visible || !*visible) return;
      // Placed by the size the event reports: asked now, the display may still answer the old one.
      if (auto moved = move_to_anchor(app, event.label, event.size); !moved) {
        tarnwick::log::warn(log_target, "Error moving window on window event", {{"error", moved.error()}});
      }
      return;
    }
    case shell::WindowEventKind::Unfocused:
      // The tray's menu took the keyboard: whether the window really lost the focus is known when
      // the menu closes.
      if (system_tray::hold_back_focus_loss(event.label)) return;
      hide_for_lost_focus(app, event.label);
      return;
    case shell::WindowEventKind::Focused:
      system_tray::focus_regained(event.label);
      return;
    case shell::WindowEventKind::CloseRequested:
    case shell::WindowEventKind::Destroyed:
      return;
  }
}

void tray_menu_closed(const AppHandle& app) {
  for (const auto& label : system_tray::menu_closed()) {
    // One hidden meanwhile (Escape, a tray click) stays as it is.
    if (auto visible = app.window_is_visible(label); visible && *visible) hide_for_lost_focus(app, label);
  }
}

}  // namespace tarnwick_desktop::utils::window::window_event
