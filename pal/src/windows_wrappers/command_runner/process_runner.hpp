// Runs one program by absolute path with an argument vector (never through a shell), standard
// input from /dev/null, both outputs captured, and a bound on the wait: at the bound the whole
// process group is killed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pal::windows_wrappers {

struct ProgramOutput {
  std::optional<int> exit_code;  // none when a signal ended the program
  std::string standard_output;   // raw bytes
  std::string standard_error;
};

// Fails with the system's error when the program cannot be started or awaited, and with
// std::errc::timed_out when it outlives `timeout`.
std::expected<ProgramOutput, std::error_code> run_program(const std::string& path, const std::vector<std::string>& arguments,
                                                          std::chrono::milliseconds timeout);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pal::windows_wrappers
