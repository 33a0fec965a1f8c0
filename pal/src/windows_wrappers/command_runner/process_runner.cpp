/*
 * Starts a program with fork and exec, feeds and drains its pipes in one poll loop, and reaps it.
 * A close-on-exec status pipe tells the parent whether exec worked: the parent sees end-of-file on
 * success and the child's errno on failure. Once the stop flag, the deadline or the output cap is
 * hit, the program's process group is killed and then awaited. utf8_lossy turns captured bytes
 * into valid UTF-8 for callers.
 */
#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"

#include "runtime/src/utils/descriptor_limit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pal::windows_wrappers {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Owns both ends of a pipe and closes whichever are still open on scope exit; close_end sets an
// end to -1 so it is closed only once.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

}  // namespace

std::expected<ProgramOutput, std::error_code> run_program(const std::string& path, const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds timeout) {
  ProgramOptions options;
  options.timeout = timeout;
  return run_program(path, arguments, options);
}

std::expected<ProgramOutput, std::error_code> run_program(const std::string& path, const std::vector<std::string>& arguments,
                                                          const ProgramOptions& options) {
  // Only absolute paths are accepted, because execv does not search PATH; an empty or relative
  // path fails before any pipe is made.
  if (path.empty() || path.front() != '/') return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  Pipe in, out, err, status;
  // Every pipe is close-on-exec, so the program keeps only the ends placed on 0-2; the input and
  // error pipes are made only when the options ask for them.
  if ((options.standard_input && ::pipe2(in.fds, O_CLOEXEC) != 0) || ::pipe2(out.fds, O_CLOEXEC) != 0 ||
      (options.capture_standard_error && ::pipe2(err.fds, O_CLOEXEC) != 0) || ::pipe2(status.fds, O_CLOEXEC) != 0)
    return std::unexpected(last_error());

  // Everything the child needs is made here: between fork and exec it may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // Taken before fork so the child can tell whether it was already orphaned.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_error());
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    auto fail = [&](int fd) {
      // Sends errno over the status pipe and exits 127; the parent reads that value as the start
      // failure.
      const int code = errno;
      [[maybe_unused]] auto written = ::write(fd, &code, sizeof code);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (options.contained) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent was gone before the request took hold
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, nullptr);
      const rlimit no_core{0, 0};
      if (::setrlimit(RLIMIT_CORE, &no_core) != 0) fail(status.fds[1]);
    }
    if (options.address_space_bytes) {
      const rlimit as{*options.address_space_bytes, *options.address_space_bytes};
      if (::setrlimit(RLIMIT_AS, &as) != 0) fail(status.fds[1]);
    }
    if (options.cpu_time) {
      // A zero or negative limit is raised to 1 second; 3 s gives a soft limit of 3 and a hard
      // limit of 4.
      const auto seconds = static_cast<rlim_t>(std::max<std::int64_t>(1, options.cpu_time->count()));
      const rlimit cpu{seconds, seconds + 1};
      if (::setrlimit(RLIMIT_CPU, &cpu) != 0) fail(status.fds[1]);
    }
    // Each descriptor the program gets is first moved above the three it lands on, so that none
    // of them is overwritten before it is placed; the exec report goes to 3, and 4 on are closed.
    const int input = options.standard_input ? in.fds[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int error = options.capture_standard_error ? err.fds[1] : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (input < 0 || error < 0) fail(status.fds[1]);
    // The report end is also lifted to 10 or above, so placing 0-2 cannot overwrite it.
    const int report = ::fcntl(status.fds[1], F_DUPFD_CLOEXEC, 10);
    if (report < 0) fail(status.fds[1]);
    const int moved[3] = {::fcntl(input, F_DUPFD_CLOEXEC, 10), ::fcntl(out.fds[1], F_DUPFD_CLOEXEC, 10),
                          ::fcntl(error, F_DUPFD_CLOEXEC, 10)};
    for (int i = 0; i < 3; ++i)
      if (moved[i] < 0 || ::dup2(moved[i], i) != i) fail(report);
    // Descriptor 3 stays close-on-exec, so a successful exec closes it and the parent's read sees
    // end-of-file.
    if (::dup3(report, 3, O_CLOEXEC) != 3) fail(report);
    if (::close_range(4, ~0U, 0) != 0) fail(3);
    tarnwick::utils::restore_descriptor_limit_for_exec();
    if (options.environment) {
      ::execve(path.c_str(), argv.data(), envp.data());
    } else {
      ::execv(path.c_str(), argv.data());
    }
    fail(3);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists whichever runs first
  // The parent drops the child's ends; its own copies of the write ends would otherwise keep the
  // pipes open, and reads would never see end-of-file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  status.close_end(1);

  int exec_errno = 0;
  // A full errno means exec failed and the child has exited 127, so it is reaped here; zero bytes
  // means exec closed the report end.
  if (::read(status.fds[0], &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(std::error_code(exec_errno, std::system_category()));
  }

  // Why the program is ended here, if it is.
  std::optional<std::errc> ended;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Records why the program must end, with the stop flag taking precedence over the deadline, and
  // returns true while neither holds.
  auto check_bounds = [&] {
    if (options.stop != nullptr && options.stop->load()) {
      ended = std::errc::operation_canceled;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ended = std::errc::timed_out;
    }
    return !ended;
  };
  // How long one wait may last: a stop flag is looked at every 50 ms.
  auto wait_slice = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (options.stop != nullptr) left = std::min(left, std::chrono::milliseconds(50));
    // Never negative, so once the deadline has passed, poll returns at once and check_bounds ends
    // the loop.
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
  };

  ProgramOutput result;
  std::string_view unwritten;
  if (options.standard_input) {
    unwritten = *options.standard_input;
    ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    // Empty input closes the write end at once, so the program reads end-of-file.
    if (unwritten.empty()) in.close_end(1);
  }
  // Unused entries hold -1, which poll ignores: the error output when it is not captured, and the
  // input when none is given or it is done.
  pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  char buffer[65536];
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && check_bounds()) {
    fds[2].fd = in.fds[1];
    const int ready = ::poll(fds, 3, wait_slice());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Never more than one byte past the cap is held.
      const std::size_t room = options.output_limit - sinks[i]->size();
      // With a limit of 10 and 8 bytes held, room is 2 and up to 3 bytes are read, so 11 bytes
      // trips file_too_large; the same cap applies to both outputs here.
      const ssize_t n = ::read(fds[i].fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (sinks[i]->size() > options.output_limit) ended = std::errc::file_too_large;
      } else if (n == 0 || errno != EINTR) {
        // End-of-file or a read error other than EINTR drops this output from the poll set.
        fds[i].fd = -1;  // the Pipe closes it
      }
    }
    if (in.fds[1] >= 0 && fds[2].revents != 0) {
      // The end is non-blocking, so a full pipe returns EAGAIN instead of stalling the loop;
      // partial writes advance the pending view.
      const ssize_t n = ::write(in.fds[1], unwritten.data(), unwritten.size());
      if (n > 0) unwritten.remove_prefix(static_cast<std::size_t>(n));
      // Closes once everything is written, or on a hard error such as the program having closed
      // its input.
      if (unwritten.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.close_end(1);
    }
  }
  in.close_end(1);
  if (ended) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the group was never made
  }

  int wait_status = 0;
  rusage usage{};
  for (;;) {
    if (!ended) {
      // Until a bound is hit, the program is polled every 10 ms rather than awaited, so the bounds
      // still apply.
      const pid_t done = ::wait4(pid, &wait_status, WNOHANG, &usage);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return std::unexpected(last_error());
      if (!check_bounds()) {
        // Both outputs closed but the program lives on: it is bounded like any other.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // ended is now set, so the next round waits, blocking, for the killed program.
        continue;
      }
      ::usleep(10000);
      continue;
    }
    if (::wait4(pid, &wait_status, 0, &usage) == pid || errno != EINTR) break;
  }
  // A bounded program yields its reason, not the partial output.
  if (ended) return std::unexpected(std::make_error_code(*ended));
  if (WIFEXITED(wait_status)) result.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  // The microsecond parts are added as microseconds and may exceed a second: user 1.5 s and system
  // 0.7 s give 1 s plus 1200000 us, which is 2.2 s.
  result.cpu_time = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return result;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes 80-C1 and F5-FF start no sequence. For the second byte, E0 and F0 raise the lower
    // bound to rule out overlong forms, ED lowers the upper bound to rule out surrogates, and F4
    // lowers it to stay at or below U+10FFFF.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // one replacement for the maximal invalid prefix
      // E2 82 followed by A gives one replacement and then A; a sequence cut off at the end of the
      // input also gives one replacement.
      i += k;
    }
  }
  return out;
}

}  // namespace pal::windows_wrappers
