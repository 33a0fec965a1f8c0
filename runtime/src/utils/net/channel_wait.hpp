// One wait on a c-ares channel's sockets, then whatever became ready (or fell due) is processed:
// the step of every loop that drives a look-up to its end while looking at its own bounds.
#pragma once

#include <ares.h>

#include <chrono>

namespace tarnwick::net {

// Waits at most `slice` (less when the channel's next time-out is sooner). poll, not select, so a
// descriptor above FD_SETSIZE is fine.
void wait_and_process(ares_channel channel, std::chrono::milliseconds slice);

}  // namespace tarnwick::net
