/*
 * Raises the soft descriptor limit to the hard one and keeps the limit found and the limit set in
 * file-scope state, so the two exec helpers can switch between them. raise_descriptor_limit must
 * run first; the other two change nothing until it has actually raised.
 */
#include "runtime/src/utils/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::utils {
namespace {

// Written once before any thread starts; read afterwards only.
bool raised = false;
rlimit found{};
rlimit raised_to{};

}  // namespace

std::expected<void, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("cannot read the descriptor limit: ") + std::strerror(errno));
  }
  // Already at the hard limit: nothing is recorded, so raised stays false and both exec helpers
  // leave the limit untouched.
  if (limit.rlim_cur == limit.rlim_max) return {};
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("cannot raise the descriptor limit: ") + std::strerror(errno));
  }
  found = before;
  raised_to = limit;
  raised = true;
  return {};
}

void restore_descriptor_limit_for_exec() {
  if (raised) (void)::setrlimit(RLIMIT_NOFILE, &found);
}

void raise_descriptor_limit_again() {
  if (raised) (void)::setrlimit(RLIMIT_NOFILE, &raised_to);
}

}  // namespace tarnwick::utils
