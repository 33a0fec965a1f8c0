// Who owns the socket at the other end of a connection accepted on the local RPC port.
//
// A loopback client's socket is on this machine, so the kernel knows whose it is, as it does for a
// Unix socket's peer. One exact NETLINK_SOCK_DIAG look-up finds the TCP socket whose local end is
// the connection's peer address and port and whose remote end is 127.0.0.1 at the port. The uid the
// kernel reports is the fsuid of whoever created that socket: one passed on to another process, or
// kept after its process changed uid, still reports its creator.
//
// The answer is believed only when it is plainly the peer's own socket: the kernel's message with
// the request's sequence number, for the four-tuple asked (an IPv4 socket, or a dual-stack IPv6
// one with the IPv4-mapped addresses, as gRPC's clients make), not a listener (with no connected
// match the kernel falls back to one on the peer's address and port), and not the accepted socket
// itself (which a swapped four-tuple would find). A socket without an inode has no owner at all:
// its client closed it before the accept, or it waits in TIME_WAIT; the uid the kernel gives such a
// one is 0, which must never read as root.
#pragma once

#include "desktop/shell/src/rpc/sock_diag.hpp"

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tarnwick_desktop::rpc {

enum class PeerFinding {
  Owner,       // the peer's socket, and its owner's uid
  Gone,        // no such socket any more (or the connection's peer cannot be read)
  NoOwner,     // a socket no process holds
  NotThePeer,  // an answer that is not the peer's socket
};

struct Peer {
  PeerFinding finding = PeerFinding::Gone;
  uid_t uid = 0;  // with Owner only
};

// What is asked of the kernel about one accepted connection.
struct PeerQuestion {
  in_addr peer_address{};
  std::uint16_t peer_port = 0;  // host order
  std::uint16_t port = 0;       // the RPC port, host order
  ino_t own_inode = 0;          // the accepted socket's
  // The loopback interface's index. The kernel's exact look-up skips a socket bound to a device
  // (SO_BINDTODEVICE) unless the request names that device; an unbound socket matches either way.
  std::uint32_t interface = 0;
};

// What one datagram that reached the netlink socket says of the question: nothing when it is no
// part of the answer to `sequence`; a failure when the kernel could not answer.
std::optional<std::expected<Peer, std::string>> read_peer_answer(std::span<const unsigned char> datagram,
                                                                 const sockaddr_nl& from, socklen_t from_length,
                                                                 std::uint32_t sequence, const PeerQuestion& question);

class PeerOwners {
 public:
  // Opens the netlink socket for the peers of 127.0.0.1:`port`.
  static std::expected<PeerOwners, std::string> open(std::uint16_t port);

  // The owner of the socket at the other end of `connection`. Fails only when the kernel could not
  // be asked or did not answer in time.
  std::expected<Peer, std::string> find(int connection);

 private:
  explicit PeerOwners(std::uint16_t port) : port_(port) {}

  std::uint16_t port_ = 0;
  std::uint32_t loopback_ = 0;
  sock_diag::Socket socket_;
};

}  // namespace tarnwick_desktop::rpc
