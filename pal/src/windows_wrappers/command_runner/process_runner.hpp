// Runs one program by absolute path with an argument vector (never through a shell), both outputs
// captured, and a bound on the wait: at the bound the whole process group is killed. Options add
// what a program that must not be trusted needs: input handed over a pipe, an environment of the
// caller's choosing, resource limits, a cap on its output and a stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pal::windows_wrappers {

struct ProgramOutput {
  std::optional<int> exit_code;  // none when a signal ended the program
  std::string standard_output;   // raw bytes
  std::string standard_error;
  std::optional<int> signal{};   // the signal that ended it, when one did
  std::chrono::microseconds cpu_time{0};  // user and system time of the program and its reaped children
};

struct ProgramOptions {
  std::chrono::milliseconds timeout{30000};
  // Written to the program's standard input, which is then closed; none: /dev/null.
  std::optional<std::string> standard_input;
  // Kept, or /dev/null.
  bool capture_standard_error = true;
  // The whole environment ("NAME=value"); none: this process's.
  std::optional<std::vector<std::string>> environment;
  // More than this many bytes on standard output kill the program (std::errc::file_too_large).
  std::size_t output_limit = std::numeric_limits<std::size_t>::max();
  // RLIMIT_AS and RLIMIT_CPU (the kernel sends SIGXCPU at the limit, SIGKILL a second later).
  std::optional<std::uint64_t> address_space_bytes;
  std::optional<std::chrono::seconds> cpu_time;
  // Core dumps off, SIGPIPE ignored, no signal blocked, and SIGKILL for the program when the thread
  // that started it ends (that thread waits for it, so: when this process ends).
  bool contained = false;
  // Raised: the program is killed at once (std::errc::operation_canceled).
  const std::atomic<bool>* stop = nullptr;
};

// Fails with the system's error when the program cannot be started or awaited, and with
// std::errc::timed_out when it outlives `timeout`.
std::expected<ProgramOutput, std::error_code> run_program(const std::string& path, const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds timeout);

// As above with the options. Every way out of it has reaped the program; every way but a normal
// end killed its process group first. The program starts in a process group of its own, with every
// descriptor but 0-2 closed.
std::expected<ProgramOutput, std::error_code> run_program(const std::string& path, const std::vector<std::string>& arguments,
                                                          const ProgramOptions& options);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pal::windows_wrappers
