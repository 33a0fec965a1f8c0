// The program's identity and its windows, fixed when the program is built.
#pragma once

#include <string_view>

#include "desktop/shell/src/shell/builder.hpp"

namespace tarnwick_desktop {

inline constexpr std::string_view kApplicationId = "com.zelvo.ostrelnet.qev.zeruz.desktop";
inline constexpr std::string_view kProductName = "QEV Zeruz";
inline constexpr std::string_view kAppVersion = TARNWICK_RELEASE_VERSION;

// The identity, the windows "main" and "about", and `data_dir` as given, built on a thread of its own
// with an 8 MiB stack while the caller waits. A thread that cannot be made, or a construction that
// fails, ends the process with status 101 and a line on standard error.
shell::AppContext generate_app_context(std::filesystem::path data_dir);
// The construction itself (on the context thread).
shell::AppContext generated_context(std::filesystem::path data_dir);

}  // namespace tarnwick_desktop
