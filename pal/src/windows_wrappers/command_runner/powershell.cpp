/*
 * Executes PowerShell command texts through a host and turns the result into output text or a
 * TarnwickError. It also quotes and unquotes single-quoted literals, so that an interface name can
 * travel inside a command and be read back by a host.
 */
#include "pal/src/windows_wrappers/command_runner/powershell.hpp"

#include <fmt/format.h>

namespace pal::windows_wrappers {

std::expected<ProgramOutput, std::error_code> ProgramPowerShellHost::execute(const std::string& script) const {
  // The whole script is one argument after -Command, so no shell splits it.
  return run_program(program_, {"-Command", script}, timeout_);
}

std::expected<ProgramOutput, std::error_code> FixturePowerShellHost::execute(const std::string& script) const {
  // The std::less<> comparator lets the string_view be looked up without building a string.
  auto it = answers_.find(strip_utf8_prefix(script));
  if (it == answers_.end()) return ProgramOutput{1, "", "The term is not recognized as a cmdlet\n"};
  return it->second;
}

std::string_view strip_utf8_prefix(std::string_view script) {
  if (script.starts_with(kUtf8Prefix)) script.remove_prefix(kUtf8Prefix.size());
  return script;
}

std::expected<std::string, tarnwick::TarnwickError> run_command(const PowerShellHost& host, std::string_view command) {
  std::string script(kUtf8Prefix);
  script += command;
  auto output = host.execute(script);
  if (!output) return std::unexpected(tarnwick::TarnwickError::os_command_invocation_error(tarnwick::ForeignError::from_io(output.error())));
  if (output->exit_code != 0) {
    // exit_code is empty when a signal ended the program, which also fails the check above and
    // prints None; exit 1 prints Some(1).
    const std::string code = output->exit_code ? fmt::format("Some({})", *output->exit_code) : std::string("None");
    return std::unexpected(tarnwick::TarnwickError::os_command_program_error(
        fmt::format("PowerShell command failed (exit code {}): {}", code, utf8_lossy(output->standard_error))));
  }
  return utf8_lossy(output->standard_output);
}

std::string single_quoted(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    // Each quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::optional<std::string> parse_single_quoted(std::string_view text) {
  if (text.empty() || text.front() != '\'') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      // A lone quote closes the literal and must end the text: 'a''b' gives a'b, while 'a'x and an
      // unclosed 'a give none.
      return i + 1 == text.size() ? std::optional<std::string>(out) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace pal::windows_wrappers
