// How many connections of the local RPC port this process still holds, asked of the kernel.
//
// gRPC takes over each connection it is handed and closes it when it sees fit, without telling
// anyone. The kernel knows: a connection the program holds is a TCP socket whose local end is
// 127.0.0.1 at the port and that still has a descriptor (a non-zero inode). That counts every state
// a held socket can be in (established, half-closed by the peer, shutting down), and leaves out the
// listening socket, connections still waiting to be accepted and those already closed (orphaned,
// TIME_WAIT), which cost the process nothing. Asked through NETLINK_SOCK_DIAG with a filter on the
// local address and port, so the kernel sends only this port's sockets.
#pragma once

#include "desktop/shell/src/rpc/sock_diag.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace tarnwick_desktop::rpc {

class PortConnections {
 public:
  // Opens the netlink socket for the connections of 127.0.0.1:`port`.
  static std::expected<PortConnections, std::string> open(std::uint16_t port);

  // The connections on the port that a descriptor holds now. After a failure the next call starts
  // on a fresh netlink socket.
  std::expected<std::size_t, std::string> count();

 private:
  explicit PortConnections(std::uint16_t port) : port_(port) {}

  std::uint16_t port_ = 0;
  sock_diag::Socket socket_;
};

}  // namespace tarnwick_desktop::rpc
