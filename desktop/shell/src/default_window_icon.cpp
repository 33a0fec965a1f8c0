/*
 * Wraps the constant pixel array in a square WindowIcon of kDefaultWindowIconSize per side.
 */
#include "desktop/shell/src/default_window_icon.hpp"

namespace tarnwick_desktop {

shell::WindowIcon default_window_icon() {
  return shell::WindowIcon{kDefaultWindowIconRgba, kDefaultWindowIconSize, kDefaultWindowIconSize};
}

}  // namespace tarnwick_desktop
