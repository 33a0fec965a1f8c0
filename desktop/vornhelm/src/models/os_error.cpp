/*
 * Formats an OS error code as its strerror message followed by "(os error N)".
 */
#include "desktop/vornhelm/src/models/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vornhelm::models {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace vornhelm::models
