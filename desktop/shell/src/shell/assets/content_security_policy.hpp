// The content-security policy of every own-scheme response, made when the program is built from
// desktop/shell/content_security_policy.txt (the one place it is written; the front end's tests read
// the same file). Empty in a build that loads the front end's development server.
#pragma once

#include <string_view>

namespace tarnwick_desktop::shell::assets {

std::string_view content_security_policy();

}  // namespace tarnwick_desktop::shell::assets
