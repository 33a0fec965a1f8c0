// The service's socket server: a Unix-domain stream socket (mode 0666: the client check is the
// gate), one connection at a time. Each connection: check the peer's executable against the
// allow-list, read the request to the end of the stream (bounded in size and time), dispatch, write
// the reply, close. A failure on one connection closes that connection with a WARN; the server goes
// on serving until its stop descriptor becomes readable.
#pragma once

#include "desktop/vornhelm/src/handlers/handlers.hpp"
#include "desktop/vornhelm/src/models/response.hpp"
#include "desktop/vornhelm/src/server/server_settings.hpp"

namespace vornhelm::server {

// Checks the connected peer: its process (SO_PEERCRED), its executable (/proc/PID/exe) against
// the allow-list after resolving links; as root the executable must also be owned by root and not
// writable by group or others. NotAllowed for a refused client, another error when the check fails.
models::VornhelmResult<models::Nothing> verify_client(int connection, const ServerSettings& settings);

class Server {
 public:
  Server(ServerSettings settings, handlers::Services services)
      : settings_(std::move(settings)), services_(std::move(services)) {}

  // Serves until `stop_fd` is readable; fails only when the socket cannot be set up.
  models::VornhelmResult<models::Nothing> run(int stop_fd);

 private:
  void handle_client(int connection);
  ServerSettings settings_;
  handlers::Services services_;
};

}  // namespace vornhelm::server
