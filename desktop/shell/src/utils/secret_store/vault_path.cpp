#include "desktop/shell/src/utils/secret_store/vault_path.hpp"


#ifndef TARNWICK_PROGRAM_DATA_DIR
#define TARNWICK_PROGRAM_DATA_DIR "/var/lib"
#endif

namespace tarnwick_desktop::secret_store {

const std::string& program_data_dir() {
  // A function-local static is initialised exactly once, with other first callers waiting.
  static const std::string dir = [] {
    std::string base = TARNWICK_PROGRAM_DATA_DIR;
    // The join below adds the separator; a configured trailing one would double it.
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
  }();
  return dir;
}

std::string vault_path(std::string_view application_identifier) {
  // Joined as text: a path join would let an identifier that looks absolute replace the base.
  std::string path = program_data_dir();
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(application_identifier);
  return path;
}

}  // namespace tarnwick_desktop::secret_store
