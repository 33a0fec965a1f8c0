// The windows behave like a tray flyout: a visible window that is resized goes back to its anchor
// (`about` centred on its monitor, `main` at the tray icon), and a window that loses the focus is
// hidden unless a tray dialog took it. Installed as the application's window-event hook; runs on the
// UI thread, one event at a time, and keeps no state of its own.
#pragma once

#include <string_view>

#include "desktop/shell/src/shell/app_handle.hpp"
#include "desktop/shell/src/shell/window.hpp"

namespace tarnwick_desktop::utils::window::window_event {

inline constexpr std::string_view log_target = "tarnwick_desktop::utils::window::window_event";

void handle_window_event(const AppHandle& app, const shell::WindowEvent& event);

}  // namespace tarnwick_desktop::utils::window::window_event
