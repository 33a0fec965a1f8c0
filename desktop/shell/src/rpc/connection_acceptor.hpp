// The local RPC server's own accept loop: it takes each connection off the listening socket and
// hands it to gRPC, but only a connection of the program's own account, and only while the port
// holds fewer connections than its limit.
//
// The port serves one client, the program's own runtime, which connects as the program's account.
// Before anything else, the kernel is asked who owns the socket at the connection's other end
// (PeerOwners); a connection of any other account, or one whose owner cannot be told (its client
// already gone, a socket nobody holds, a look-up that fails), is closed at once with a reset,
// before gRPC reads a byte of it, and is never counted. That look-up costs tens of microseconds.
//
// Each connection kept open costs this process a descriptor. Left to itself gRPC accepts without
// bound, and once the process runs out of descriptors its accept loop never recovers. Here the
// connections the port still holds are counted from the kernel's side (PortConnections) before each
// one is handed over; one over the limit is closed at once with a reset, so it leaves nothing behind
// in this process or the kernel. The kernel's count is dear (it walks the whole connection table,
// about a millisecond), so the count used is an upper bound: the kernel's last count plus the
// connections handed over since. Only when that bound reaches the limit is the kernel asked again,
// and not within a moment of its last count, so that a burst costs a few counts a second, not one
// per connection.
//
// Refused connections are logged as a WARN for the first, then at most once a minute with the
// number refused since: those of another account apart from those over the limit. A failed accept
// never ends the loop: one the connection caused is skipped; one from the process's resources
// (descriptors, memory) is logged the same way and accepting pauses for a moment, so that a full
// table cannot spin the thread.
#pragma once

#include "desktop/shell/src/rpc/peer_owner.hpp"
#include "desktop/shell/src/rpc/port_connections.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/report_throttle.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/types.h>
#include <unistd.h>

namespace tarnwick_desktop::rpc {

struct AcceptSettings {
  // The account whose connections are served: the program's effective uid.
  uid_t account = ::geteuid();
  // The most connections the port holds at once.
  std::size_t connection_limit = 128;
  // How long accepting pauses after a failure of the process's resources.
  std::chrono::milliseconds pause_after_failure{100};
  // How long a count stands: while the bound it gave is full, connections in that time are
  // refused without asking the kernel again.
  std::chrono::milliseconds full_count_stands{100};
};

class ConnectionAcceptor {
 public:
  // Takes ownership of `listener` (listening, non-blocking). `hand_over` gets each connection let
  // in, as a descriptor it then owns; it runs on the acceptor's thread.
  ConnectionAcceptor(int listener, PeerOwners peers, PortConnections connections, AcceptSettings settings,
                     std::function<void(int)> hand_over,
                     const tarnwick::utils::MonotonicClock& clock = tarnwick::utils::system_monotonic_clock());
  // Stops accepting, joins the thread and closes the listening socket.
  ~ConnectionAcceptor();
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Starts the thread; fails with the text of what could not be set up.
  std::expected<void, std::string> start();

 private:
  void run();
  void admit(int connection);
  void refuse_over_limit(int connection);
  void refuse_other_account(int connection, const Peer& peer);
  // Counted, and logged as refused connections are, with the latest error.
  void failed(const std::string& error);

  int listener_;
  int wake_ = -1;
  PeerOwners peers_;
  PortConnections connections_;
  AcceptSettings settings_;
  std::function<void(int)> hand_over_;
  const tarnwick::utils::MonotonicClock& clock_;
  // The kernel's last count, when it was made, and the connections handed over since.
  std::size_t counted_ = 0;
  std::optional<tarnwick::utils::MonotonicClock::time_point> counted_at_;
  std::size_t handed_since_count_ = 0;
  tarnwick::utils::ReportThrottle refused_;
  tarnwick::utils::ReportThrottle others_;
  tarnwick::utils::ReportThrottle failures_;
  std::thread thread_;
};

}  // namespace tarnwick_desktop::rpc
