// The user script every page of the program's windows gets before its own scripts run: it defines
// window.__qev, the page's one way into the shell (README.md, "The bridge"). Every call is one
// message, in call order, to the script-message handler "qev", whose reply is an envelope
// {"ok": value} or {"err": value}; the script turns "err" into a rejection with the plain value.
// Events arrive through window.__qev.__deliver, which the shell calls with the event's name and its
// JSON value.
#pragma once

#include <string_view>

namespace tarnwick_desktop::shell::bridge {

// The name of the script-message handler.
inline constexpr std::string_view kMessageHandlerName = "qev";

std::string_view bridge_user_script();

// The script that delivers one event (its name and payload as JSON texts) to a page's listeners.
std::string event_delivery_script(std::string_view event_json, std::string_view payload_json);

}  // namespace tarnwick_desktop::shell::bridge
