// Where a program's companion files (the window module, the iperf3 helper) are looked for.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarnwick::utils {

// In order, for the executable at `exe`: beside it (a build folder), then `../lib/qev_zeruz/` from
// its folder (an install: /usr/bin/qev_zeruz, /usr/lib/qev_zeruz/).
std::vector<std::filesystem::path> program_file_candidates(const std::filesystem::path& exe, std::string_view file);

}  // namespace tarnwick::utils
