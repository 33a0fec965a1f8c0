#include "desktop/shell/src/utils/secret_store/vault_path.hpp"

#include "desktop/shell/src/shell/app_handle.hpp"

namespace tarnwick_desktop::secret_store {

std::string vault_path(std::string_view base, std::string_view application_identifier) {
  // Joined as text: a path join would let an identifier that looks absolute replace the base.
  std::string path(base);
  // A configured trailing separator would otherwise double the one added here.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(application_identifier);
  return path;
}

std::string vault_path(const AppHandle& app) {
  return vault_path(app.settings().program_data_dir, kApplicationIdentifier);
}

}  // namespace tarnwick_desktop::secret_store
