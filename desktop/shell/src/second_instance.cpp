#include "desktop/shell/src/second_instance.hpp"

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop {

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
  // No front end listening is no fault: the running instance carries on either way.
  (void)app.emit("focus_window", "null");
  std::string message = "Stopped new instance at ";
  message.append(cwd).append(" with args: ");
  message.append(tarnwick::debug::list_of(args, [](const std::string& a) { return tarnwick::debug::str(a); }));
  tarnwick::log::warn("tarnwick_desktop", std::move(message));
}

}  // namespace tarnwick_desktop
