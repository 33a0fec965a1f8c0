// What a deployment or a test may change about the service, read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vornhelm::server {

struct ServerSettings {
  // TARNWICK_VORNHELM_SOCKET
  std::string socket_path = "/run/qev-zeruz/vornhelm.sock";
  // TARNWICK_VORNHELM_ALLOWED_CLIENTS: colon-separated absolute executable paths.
  std::vector<std::string> allowed_clients = {"/usr/bin/qev_zeruz"};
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

inline constexpr const char* kDesktopFolderName = "com.zelvo.ostrelnet.qev.zeruz.desktop";

}  // namespace vornhelm::server
