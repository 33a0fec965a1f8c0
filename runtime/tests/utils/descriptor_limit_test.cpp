#include "runtime/src/utils/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace tarnwick::utils {
namespace {

// The soft limit after the raise at start, after the restore before an exec, and after the raise
// again that follows a failed exec.
using Steps = std::array<rlim_t, 3>;

rlim_t soft_limit() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 0;
}

// In a child of its own: the limit and what the raise remembers belong to the process, and a
// program raises once.
Steps steps_in_child(rlimit at_start, bool raise_at_start) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setrlimit(RLIMIT_NOFILE, &at_start) != 0) ::_exit(3);
    if (raise_at_start && !raise_descriptor_limit()) ::_exit(4);
    Steps seen{};
    seen[0] = soft_limit();
    restore_descriptor_limit_for_exec();
    seen[1] = soft_limit();
    raise_descriptor_limit_again();
    seen[2] = soft_limit();
    const bool written = ::write(fds[1], seen.data(), sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::_exit(written ? 0 : 5);
  }
  ::close(fds[1]);
  Steps seen{};
  const bool read_all = pid > 0 && ::read(fds[0], seen.data(), sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(fds[0]);
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(read_all);
  return seen;
}

TEST(DescriptorLimit, PutBackBeforeAnExecAndRaisedAgainAfterAFailedOne) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  const rlim_t hard = now.rlim_max;
  ASSERT_GE(hard, 2u);
  const rlim_t session = std::min<rlim_t>(1024, hard / 2);
  struct Case {
    const char* what;
    rlim_t soft_at_start;
    bool raise_at_start;
    Steps want;
  };
  const Case cases[] = {
      {"a soft limit below the hard one", session, true, {hard, session, hard}},
      // What an image started with the raised limit finds: nothing to remember or put back.
      {"a soft limit already at the hard one", hard, true, {hard, hard, hard}},
      {"no raise", session, false, {session, session, session}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps_in_child({c.soft_at_start, hard}, c.raise_at_start), c.want) << c.what;
  }
}

}  // namespace
}  // namespace tarnwick::utils
