// Restarting the program in place: the same executable, arguments and environment in this process,
// after what must reach the disk has been flushed.
#pragma once

#include <functional>
#include <span>
#include <string>

namespace tarnwick_desktop {

// Runs `flush_hooks` in order (the settings store, the log queue), marks every descriptor but the
// standard three close-on-exec and executes /proc/self/exe with this process's arguments and
// environment, and with the descriptor limit the process found at start. Returns only when that
// failed, with the reason and the limit raised again; the caller decides what then.
std::string restart_in_place(std::span<const std::function<void()>> flush_hooks);

}  // namespace tarnwick_desktop
