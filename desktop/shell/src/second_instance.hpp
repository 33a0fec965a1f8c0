// What the running program does when it is started again.
#pragma once

#include <string>
#include <vector>

#include "desktop/shell/src/shell/app_handle.hpp"

namespace tarnwick_desktop {

// Asks the front end to come forward ("focus_window") and logs the second start's working directory
// and arguments (WARN "Stopped new instance at <cwd> with args: [..]").
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tarnwick_desktop
