// The program's identity and its windows, fixed when the program is built.
#pragma once

#include <string_view>

#include "desktop/shell/src/shell/builder.hpp"

namespace tarnwick_desktop {

inline constexpr std::string_view kApplicationId = "com.zelvo.ostrelnet.qev.zeruz.desktop";
inline constexpr std::string_view kProductName = "QEV Zeruz";
inline constexpr std::string_view kAppVersion = "1.42.0";

// The identity, the windows "main" and "about", and `data_dir` as given.
shell::AppContext generate_app_context(std::filesystem::path data_dir);

}  // namespace tarnwick_desktop
