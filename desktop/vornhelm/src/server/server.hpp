// The service's socket server: a Unix-domain stream socket, one connection at a time. The socket
// belongs to the first allowed group that exists, mode 0660 (0600 with none), set as it is made.
// Each connection: check who the peer is and its executable (verify_client), read the request to
// the end of the stream (bounded in size and time), dispatch, write the reply, close. A failure on
// one connection closes that connection with a WARN; the server goes on serving until its stop
// descriptor becomes readable.
#pragma once

#include "desktop/vornhelm/src/handlers/handlers.hpp"
#include "desktop/vornhelm/src/models/response.hpp"
#include "desktop/vornhelm/src/server/server_settings.hpp"

namespace vornhelm::server {

// Checks the connected peer, from the kernel's credentials of it (SO_PEERCRED, SO_PEERGROUPS) and
// its /proc folder: it must be root, the service's own user or a member of an allowed group, and
// its executable (the exe link, read once through that folder) one of the allow-list after
// resolving links. As root, also: that executable is owned by root and not writable by group or
// others, the process is not traced, and every file it maps executable is root's and not writable
// by group or others. The client is named and judged by that one read of its executable. NotAllowed
// for a refused client, another error when the check fails.
models::VornhelmResult<models::Nothing> verify_client(int connection, const ServerSettings& settings);

class Server {
 public:
  Server(ServerSettings settings, handlers::Services services)
      : settings_(std::move(settings)), services_(std::move(services)) {}

  // Serves until `stop_fd` is readable; fails only when the socket cannot be set up or, as root,
  // when its folder, the vault folder or the settings folder may be changed by another account.
  models::VornhelmResult<models::Nothing> run(int stop_fd);

 private:
  void handle_client(int connection);
  ServerSettings settings_;
  handlers::Services services_;
};

}  // namespace vornhelm::server
