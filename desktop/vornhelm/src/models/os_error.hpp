#pragma once

#include <string>

namespace vornhelm::models {

// An operating-system error as both programs quote it: "<system message> (os error N)".
std::string os_error_text(int code);

}  // namespace vornhelm::models
