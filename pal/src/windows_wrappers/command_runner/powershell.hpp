// The command runner of the platform layer: one PowerShell command text in, its standard output
// out. A host executes the script; on Linux the host answers the queries the platform layer asks
// from Linux facts, in the shapes the callers parse; a fixture host answers from a table.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace pal::windows_wrappers {

// Put before every command so that the output is written in UTF-8.
inline constexpr std::string_view kUtf8Prefix = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";

// The command texts the platform layer runs.
inline constexpr std::string_view kGetNetAdapter = "Get-NetAdapter | ConvertTo-Json";
inline constexpr std::string_view kGetComputerInfo = R"(Get-ComputerInfo -Property ("OsName", "CsModel", "CsName") | ConvertTo-Json)";
inline constexpr std::string_view kGetManufacturer =
    "Get-WmiObject -Class Win32_ComputerSystem | Select-Object -ExpandProperty Manufacturer";
// Followed by the interface name as a single-quoted literal (each ' doubled).
inline constexpr std::string_view kLanProfilesPrefix = "netsh lan show profiles interface=";

class PowerShellHost {
 public:
  virtual ~PowerShellHost() = default;
  // Runs the whole script (prefix included); fails with the system's error when it cannot run.
  virtual std::expected<ProgramOutput, std::error_code> execute(const std::string& script) const = 0;
};

// Runs `program -Command <script>`: a real PowerShell where one is installed, a stub in tests.
class ProgramPowerShellHost final : public PowerShellHost {
 public:
  ProgramPowerShellHost(std::string program, std::chrono::milliseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {}
  std::expected<ProgramOutput, std::error_code> execute(const std::string& script) const override;

 private:
  std::string program_;
  std::chrono::milliseconds timeout_;
};

// Answers each command (without the prefix) from a table; an unknown command exits 1.
class FixturePowerShellHost final : public PowerShellHost {
 public:
  explicit FixturePowerShellHost(std::map<std::string, ProgramOutput, std::less<>> answers) : answers_(std::move(answers)) {}
  std::expected<ProgramOutput, std::error_code> execute(const std::string& script) const override;

 private:
  std::map<std::string, ProgramOutput, std::less<>> answers_;
};

// The command's standard output, or OsCommandInvocationError (could not run) or
// OsCommandProgramError "PowerShell command failed (exit code Some(N)): <stderr>".
std::expected<std::string, tarnwick::TarnwickError> run_command(const PowerShellHost& host, std::string_view command);

// The command text without the prefix; the script unchanged when it has none.
std::string_view strip_utf8_prefix(std::string_view script);

// `name` as a PowerShell single-quoted literal, so no character of it is read as anything else.
std::string single_quoted(std::string_view name);
// The inverse: the name inside a single-quoted literal at the start of `text`, or none.
std::optional<std::string> parse_single_quoted(std::string_view text);

}  // namespace pal::windows_wrappers
