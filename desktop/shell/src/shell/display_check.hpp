// Whether the windowed shell can have a display, answered before its libraries are loaded: a
// headless agent, started where no X server runs, should not map GTK and WebKit only to learn that.
// The answer is "no" only when that is sure: DISPLAY unset, or the local X server's socket for it
// refusing a connection. A display on another host, a form of DISPLAY this does not read, or
// another GDK back end chosen by the user is left to GTK, which opens it or says why not.
#pragma once

#include <expected>
#include <string>

namespace tarnwick_desktop::shell {

// `gdk_backend` and `display`: GDK_BACKEND and DISPLAY (null when unset). The failure says why, in
// the words GTK's own refusal is reported in ("DISPLAY is not set", "cannot open display :5").
std::expected<void, std::string> check_display(const char* gdk_backend, const char* display);

}  // namespace tarnwick_desktop::shell
