#include "desktop/shell/src/app_context.hpp"

#include "desktop/shell/src/default_window_icon.hpp"
#include "desktop/shell/src/utils/logging/logging_system.hpp"
#include "desktop/shell/src/zeruz_info.hpp"

namespace tarnwick_desktop {

static_assert(kAppVersion == kZeruzVersion, "the package version is the agent version");
static_assert(kApplicationId == logging::logging_system::kApplicationIdentifier);

shell::AppContext generate_app_context(std::filesystem::path data_dir) {
  return shell::AppContext{
      std::string(kApplicationId),
      std::string(kProductName),
      std::string(kAppVersion),
      {
          {"main", "desktop/index.html", "Selka QEV", 380, 600},
          {"about", "desktop/index.html/#/about", "QEV Zeruz: About", 380, 600},
      },
      std::move(data_dir),
      default_window_icon(),
  };
}

}  // namespace tarnwick_desktop
