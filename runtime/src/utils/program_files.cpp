/*
 * Lists the two paths a companion file may have: beside the executable, then the normalised
 * ../lib/qev_zeruz path.
 */
#include "runtime/src/utils/program_files.hpp"

namespace tarnwick::utils {

std::vector<std::filesystem::path> program_file_candidates(const std::filesystem::path& exe, std::string_view file) {
  const auto dir = exe.parent_path();
  return {dir / file, (dir / ".." / "lib" / "qev_zeruz" / file).lexically_normal()};
}

}  // namespace tarnwick::utils
