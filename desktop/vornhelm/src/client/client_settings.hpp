// Where the desktop's client finds the privileged service and how long one exchange may take.
#pragma once

#include <chrono>
#include <string>

namespace vornhelm::client {

struct ClientSettings {
  std::string socket_path = "/run/qev-zeruz/vornhelm.sock";
  // The whole exchange (open retries, write, reply) is bounded by this...
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(60)};
  // ...except a capture query, whose reply can be an archive of many megabytes.
  std::chrono::milliseconds capture_query_timeout{std::chrono::seconds(300)};

  // TARNWICK_VORNHELM_SOCKET, TARNWICK_VORNHELM_CLIENT_TIMEOUT_SECONDS,
  // TARNWICK_VORNHELM_CAPTURE_QUERY_TIMEOUT_SECONDS; defaults above where a variable is unset or
  // not a positive number.
  static ClientSettings from_environment();
};

// The process's settings: installed once at start (install_client_settings), otherwise read from
// the environment on first use.
const ClientSettings& default_client_settings();
void install_client_settings(ClientSettings settings);

}  // namespace vornhelm::client
