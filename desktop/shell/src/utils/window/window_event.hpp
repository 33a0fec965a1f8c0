// The windows behave like a tray flyout: a visible window that is resized goes back to its anchor
// (`about` centred on its monitor, `main` at the tray icon), and a window that loses the focus is
// hidden unless a tray dialog took it. Installed as the application's window-event hook; runs on the
// UI thread, one event at a time, and keeps no state of its own. While the tray's own menu is popped
// up, a loss of the focus waits for the menu to close: the menu's grab takes the focus only for as
// long as the menu is up.
#pragma once

#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/window.hpp"

namespace tarnwick_desktop::utils::window::window_event {

inline constexpr std::string_view log_target = "tarnwick_desktop::utils::window::window_event";

void handle_window_event(const AppHandle& app, const shell::WindowEvent& event);
// The tray's menu has closed, and the focus its grab took has come back where it went back: a
// visible window that lost the focus while it was up and has not got it back is hidden now, unless
// a tray dialog has it. UI thread.
void tray_menu_closed(const AppHandle& app);

}  // namespace tarnwick_desktop::utils::window::window_event
