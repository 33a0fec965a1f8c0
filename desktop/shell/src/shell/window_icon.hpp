// An icon as the application context holds it: RGBA pixels (4 bytes each, rows top to bottom,
// straight alpha) that live as long as the program.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwick_desktop::shell {

struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

}  // namespace tarnwick_desktop::shell
