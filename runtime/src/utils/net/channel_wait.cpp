/*
 * Polls the channel's sockets for at most the slice or the channel's next time-out, whichever is
 * sooner, then hands each ready socket, or the expired time-out, to ares_process_fd.
 */
#include "runtime/src/utils/net/channel_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace tarnwick::net {

void wait_and_process(ares_channel channel, std::chrono::milliseconds slice) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
  std::vector<pollfd> fds;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
    if (events != 0) fds.push_back({socks[i], events, 0});
  }
  // The slice split for c-ares: 1500 ms gives 1 s and 500000 µs.
  timeval max{static_cast<time_t>(slice.count() / 1000), static_cast<suseconds_t>((slice.count() % 1000) * 1000)};
  timeval left{};
  const timeval* wait = ares_timeout(channel, &max, &left);
  const int wait_ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
  // A wait below 1 ms rounds to 0, so poll still gets at least 1 ms before a due time-out is
  // processed.
  if (::poll(fds.data(), fds.size(), std::max(wait_ms, 1)) <= 0) {
    ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
    return;
  }
  for (const auto& p : fds) {
    // Errors and hang-ups are handed over as readable.
    const ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
    const ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
    if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
  }
}

}  // namespace tarnwick::net
