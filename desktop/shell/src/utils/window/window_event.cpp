#include "desktop/shell/src/utils/window/window_event.hpp"

#include "desktop/shell/src/utils/system_tray/dialog_open.hpp"
#include "desktop/shell/src/utils/window/positioner.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::window::window_event {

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
      if (system_tray::is_dialog_open()) return;
      if (!app.window_action(event.label, shell::WindowAction::Hide)) {
        tarnwick::log::warn(log_target, "Error hiding window on window event",
                            {{"error", std::string(shell::kNoSuchWindow)}});
      }
      return;
    case shell::WindowEventKind::Focused:
    case shell::WindowEventKind::CloseRequested:
    case shell::WindowEventKind::Destroyed:
      return;
  }
}

}  // namespace tarnwick_desktop::utils::window::window_event
