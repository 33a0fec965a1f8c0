#include "desktop/shell/src/rpc/connection_acceptor.hpp"

#include "runtime/src/utils/log.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnwick_desktop::rpc {
namespace {

constexpr const char* acceptor_log_target = "tarnwick_desktop::rpc";
constexpr auto report_interval = std::chrono::minutes(1);

// Failures that belong to the one connection (aborted before it was taken, or a network error the
// kernel hands on through accept): the next connection is unaffected.
bool connection_failure(int code) {
  switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Closed with a reset: nothing of it lingers in this process or in the kernel's tables.
void refuse(int connection) {
  const linger reset{1, 0};
  (void)::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(connection);
}

}  // namespace

ConnectionAcceptor::ConnectionAcceptor(int listener, PeerOwners peers, PortConnections connections,
                                       AcceptSettings settings, std::function<void(int)> hand_over,
                                       const tarnwick::utils::MonotonicClock& clock)
    : listener_(listener),
      peers_(std::move(peers)),
      connections_(std::move(connections)),
      settings_(settings),
      hand_over_(std::move(hand_over)),
      clock_(clock),
      refused_(report_interval, clock),
      others_(report_interval, clock),
      failures_(report_interval, clock) {}

ConnectionAcceptor::~ConnectionAcceptor() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of one never blocks and cannot fail short of a bad descriptor.
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (listener_ >= 0) ::close(listener_);
}

std::expected<void, std::string> ConnectionAcceptor::start() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return std::unexpected(std::string("cannot make the accept loop's wake-up: ") + std::strerror(errno));
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the accept loop: ") + e.what());
  }
  pthread_setname_np(thread_.native_handle(), "rpc-accept");
  return {};
}

void ConnectionAcceptor::run() {
  bool pause = false;
  for (;;) {
    // After a failure of the process's resources only the wake-up is watched for a moment: the
    // connection that could not be taken is still pending and would wake the loop at once.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    const int ready = ::poll(fds, pause ? 1 : 2, pause ? static_cast<int>(settings_.pause_after_failure.count()) : -1);
    if (ready < 0 && errno != EINTR) {
      failed(std::string("cannot wait for connections: ") + std::strerror(errno));
      pause = true;
      continue;
    }
    if (fds[0].revents != 0) return;
    if (pause) {
      pause = false;
      continue;
    }
    if (fds[1].revents == 0) continue;

    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) {
      admit(connection);
    } else if (!connection_failure(errno)) {
      // Descriptors or memory ran out (EMFILE, ENFILE, ENOBUFS, ENOMEM), or something unforeseen.
      failed(std::string("cannot accept a connection: ") + std::strerror(errno));
      pause = true;
    }
  }
}

void ConnectionAcceptor::admit(int connection) {
  // Whose it is comes first: another account's connection must never take a slot, nor be counted.
  auto peer = peers_.find(connection);
  if (!peer) {
    refuse(connection);
    failed("cannot tell whose the connection is: " + peer.error());
    return;
  }
  if (peer->finding != PeerFinding::Owner || peer->uid != settings_.account) {
    refuse_other_account(connection, *peer);
    return;
  }

  const std::size_t limit = settings_.connection_limit;
  // Room for this one even if none of those counted or handed over since has closed.
  bool room = counted_ + handed_since_count_ < limit;
  if (!room) {
    const auto now = clock_.now();
    if (counted_at_ && now - *counted_at_ < settings_.full_count_stands) {
      refuse_over_limit(connection);
      return;
    }
    // This connection is among those counted: it has its descriptor now.
    auto held = connections_.count();
    if (!held) {
      refuse(connection);
      failed("cannot count the port's connections: " + held.error());
      return;
    }
    counted_at_ = now;
    handed_since_count_ = 0;
    counted_ = *held - (*held > 0 ? 1 : 0);
    room = counted_ < limit;
    if (!room) {
      refuse_over_limit(connection);
      return;
    }
  }
  ++handed_since_count_;
  // As gRPC's own listener leaves its connections: replies go out without waiting to fill a segment.
  const int on = 1;
  (void)::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  hand_over_(connection);
}

void ConnectionAcceptor::refuse_over_limit(int connection) {
  // Counted (and logged) before the close, so that by the time the peer sees its reset the refusal
  // is already in the count.
  if (auto count = refused_.note()) {
    tarnwick::log::warn(acceptor_log_target, "Refused connections to the RPC port over its limit",
                        {{"count", std::to_string(*count)}, {"limit", std::to_string(settings_.connection_limit)}});
  }
  refuse(connection);
}

void ConnectionAcceptor::refuse_other_account(int connection, const Peer& peer) {
  if (auto count = others_.note()) {
    tarnwick::log::Fields fields{{"count", std::to_string(*count)}};
    if (peer.finding == PeerFinding::Owner) fields.push_back({"uid", std::to_string(peer.uid)});
    tarnwick::log::warn(acceptor_log_target, "Refused connections to the RPC port from another account", fields);
  }
  refuse(connection);
}

void ConnectionAcceptor::failed(const std::string& error) {
  if (auto count = failures_.note()) {
    tarnwick::log::warn(acceptor_log_target, "Could not take a connection on the RPC port",
                        {{"count", std::to_string(*count)}, {"error", error}});
  }
}

}  // namespace tarnwick_desktop::rpc
