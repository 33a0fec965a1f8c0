/*
 * Builds the service's settings from environment variables, where each one that is set replaces a
 * default in ServerSettings. Group names are resolved to ids through a lookup, and names that
 * resolve to nothing are kept once each as unknown. Numbers that do not parse or are out of range
 * leave the default.
 */
#include "desktop/vornhelm/src/server/server_settings.hpp"

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace vornhelm::server {

namespace {
// Unset and empty both give nullptr, so an empty variable keeps the default.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
// A decimal number of at most 19 digits, nothing else.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  // Nineteen digits stay below 10^19, which is under 2^64, so n cannot overflow.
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
  if (auto v = env("TARNWICK_VORNHELM_ALLOWED_CLIENTS")) s.allowed_clients = split_colon_list(v);
  // Set but empty is a choice of its own here (no group), unlike the settings above.
  if (const char* v = std::getenv("TARNWICK_VORNHELM_ALLOWED_GROUPS")) s.allowed_group_names = split_colon_list(v);
  resolve_allowed_groups(s, lookup_group);
  if (auto v = env("TARNWICK_MACHINE_SETTINGS_DIR")) s.machine_settings_dir = v;
  if (auto v = env("TARNWICK_PROGRAM_DATA_DIR")) s.vault_dir = std::string(v) + "/" + kDesktopFolderName;
  // Applied after the program data folder, so this variable wins when both are set.
  if (auto v = env("TARNWICK_VORNHELM_VAULT_DIR")) s.vault_dir = v;
  if (auto v = env("TARNWICK_VORNHELM_REQUEST_TIMEOUT_SECONDS")) {
    char* end = nullptr;
    double seconds = std::strtod(v, &end);
    // For example, "2.5" gives 2500 ms, while "0", "5s" or "4000" leave the default.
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

std::vector<std::string> split_colon_list(std::string_view list) {
  std::vector<std::string> out;
  // Using <= lets the last piece be seen, and empty pieces are dropped, so "a::b:" gives
  // {"a","b"}.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<gid_t> lookup_group(const std::string& name) {
  std::vector<char> buffer(4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    int e = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // The buffer grows fourfold from 4096 while ERANGE is reported; at 16 MiB the ERANGE falls
    // through and yields nothing.
    if (e == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // Any other error counts as a missing group.
    if (e != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

void resolve_allowed_groups(ServerSettings& settings, const GroupLookup& lookup) {
  // Both lists are cleared first, so a repeated call gives the same result as a single one.
  settings.allowed_gids.clear();
  settings.unknown_groups.clear();
  for (const auto& name : settings.allowed_group_names) {
    if (auto gid = lookup(name))
      settings.allowed_gids.push_back(*gid);
    else if (std::find(settings.unknown_groups.begin(), settings.unknown_groups.end(), name) == settings.unknown_groups.end())
      settings.unknown_groups.push_back(name);
  }
}

}  // namespace vornhelm::server
