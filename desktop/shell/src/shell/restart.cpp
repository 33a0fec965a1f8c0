#include "desktop/shell/src/shell/restart.hpp"

#include "desktop/shell/src/shell/single_instance.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/close_range.h>
#include <unistd.h>

extern char** environ;

namespace tarnwick_desktop {

std::string restart_in_place(std::span<const std::function<void()>> flush_hooks) {
  for (const auto& hook : flush_hooks)
    if (hook) hook();

  auto args = current_start().args;
  if (args.empty()) return "the program's arguments cannot be read";
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Whatever this image opened (sockets, log files, the instance lock) must not leak into the new
  // one: the new image takes the lock again and binds its own sockets.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    return std::string("cannot mark descriptors close-on-exec: ") + std::strerror(errno);
  }
  // The new image must find the session's descriptor limit, as the first start did: it raises it
  // again and gives it to the programs it starts. Left raised, it would find nothing to raise and
  // give those programs the raised one.
  tarnwick::utils::restore_descriptor_limit_for_exec();
  ::execve("/proc/self/exe", argv.data(), environ);
  const int exec_error = errno;
  tarnwick::utils::raise_descriptor_limit_again();
  return std::string("cannot execute /proc/self/exe: ") + std::strerror(exec_error);
}

}  // namespace tarnwick_desktop
