// The program's default window icon: a green disc with a smiling face, 48 x 48 RGBA pixels, rows
// top to bottom, held uncompressed (drawn at build time by tools/make_default_icon.cpp). It is the
// icon of both windows and the tray's image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "desktop/shell/src/shell/window_icon.hpp"

namespace tarnwick_desktop {

inline constexpr int kDefaultWindowIconSize = 48;
inline constexpr std::size_t kDefaultWindowIconBytes = std::size_t{kDefaultWindowIconSize} * kDefaultWindowIconSize * 4;

extern const std::array<std::uint8_t, kDefaultWindowIconBytes> kDefaultWindowIconRgba;

// A view of the constant pixels.
shell::WindowIcon default_window_icon();

}  // namespace tarnwick_desktop
