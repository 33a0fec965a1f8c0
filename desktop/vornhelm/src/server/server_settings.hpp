// What a deployment or a test may change about the service, read once at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornhelm::server {

struct ServerSettings {
  // TARNWICK_VORNHELM_SOCKET
  std::string socket_path = "/run/qev-zeruz/vornhelm.sock";
  // TARNWICK_VORNHELM_ALLOWED_CLIENTS: colon-separated absolute executable paths.
  std::vector<std::string> allowed_clients = {"/usr/bin/qev_zeruz"};
  // TARNWICK_VORNHELM_ALLOWED_GROUPS: colon-separated group names whose members may connect, besides
  // root and the service's own user. Unset: "qev-zeruz"; set but empty: no group.
  std::vector<std::string> allowed_group_names = {"qev-zeruz"};
  // The names resolved at start, in list order: the first one is the socket's group. A name no group
  // has is in `unknown_groups` and admits nobody.
  std::vector<gid_t> allowed_gids;
  std::vector<std::string> unknown_groups;
  // TARNWICK_MACHINE_SETTINGS_DIR
  std::string machine_settings_dir = "/etc/qev-zeruz";
  // TARNWICK_VORNHELM_VAULT_DIR, else TARNWICK_PROGRAM_DATA_DIR joined with the desktop's folder name.
  std::string vault_dir = "/var/lib/com.zelvo.ostrelnet.qev.zeruz.desktop";
  // TARNWICK_VORNHELM_REQUEST_TIMEOUT_SECONDS: how long a client may take to send its request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  // TARNWICK_VANTREL_MAX_PROBES and TARNWICK_VANTREL_MAX_TIMEOUT_SECONDS: the largest trace the
  // service runs (nqueries × max_ttl probes, receive time-out in whole seconds).
  std::uint64_t vantrel_max_probes = 1024;
  std::uint64_t vantrel_max_timeout_seconds = 30;

  static ServerSettings from_environment();
};

// The entries of a colon-separated list, empty entries left out.
std::vector<std::string> split_colon_list(std::string_view list);

// A group name's id, or nothing when no group has that name.
using GroupLookup = std::function<std::optional<gid_t>(const std::string& name)>;
std::optional<gid_t> lookup_group(const std::string& name);  // the system's group database

// Fills `allowed_gids` and `unknown_groups` from `allowed_group_names`.
void resolve_allowed_groups(ServerSettings& settings, const GroupLookup& lookup);

inline constexpr const char* kDesktopFolderName = "com.zelvo.ostrelnet.qev.zeruz.desktop";

}  // namespace vornhelm::server
