#include "desktop/vornhelm/src/server/server_settings.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace vornhelm::server {

namespace {
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
// A decimal number of at most 19 digits, nothing else.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}
}  // namespace

ServerSettings ServerSettings::from_environment() {
  ServerSettings s;
  if (auto v = env("TARNWICK_VORNHELM_SOCKET")) s.socket_path = v;
  if (auto v = env("TARNWICK_VORNHELM_ALLOWED_CLIENTS")) {
    s.allowed_clients.clear();
    std::string_view list(v);
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(':', start);
      if (end == std::string_view::npos) end = list.size();
      if (end > start) s.allowed_clients.emplace_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  if (auto v = env("TARNWICK_MACHINE_SETTINGS_DIR")) s.machine_settings_dir = v;
  if (auto v = env("TARNWICK_PROGRAM_DATA_DIR")) s.vault_dir = std::string(v) + "/" + kDesktopFolderName;
  if (auto v = env("TARNWICK_VORNHELM_VAULT_DIR")) s.vault_dir = v;
  if (auto v = env("TARNWICK_VORNHELM_REQUEST_TIMEOUT_SECONDS")) {
    char* end = nullptr;
    double seconds = std::strtod(v, &end);
    if (*end == '\0' && seconds > 0 && seconds <= 3600) s.request_timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  if (auto v = env("TARNWICK_VANTREL_MAX_PROBES")) {
    if (auto n = whole_number(v)) s.vantrel_max_probes = *n;
  }
  if (auto v = env("TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS")) {
    if (auto n = whole_number(v)) s.vantrel_max_timeout_seconds = *n;
  }
  return s;
}

}  // namespace vornhelm::server
