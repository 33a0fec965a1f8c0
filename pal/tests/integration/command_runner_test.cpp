// The process runner and the command runner on small stub programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pal/src/windows_wrappers/command_runner/powershell.hpp"
#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"
#include "pal/tests/support/fake_platform.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"

namespace pal::windows_wrappers {
namespace {

using namespace std::chrono_literals;
using pal::testing::TempTree;

// Writes a /bin/sh script into the tree, makes it executable and returns its path for run_program.
std::string stub(const TempTree& tree, const std::string& name, const std::string& body) {
  const auto path = tree.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(ProcessRunner, ExitCodesOutputsAndStandardInput) {
  TempTree tree;
  // The script prints both arguments, writes to standard error and exits 3; `read` fails on the
  // empty standard input, so "got" is never printed.
  const auto program = stub(tree, "p.sh", "printf 'out:%s|%s' \"$1\" \"$2\"; printf 'err' >&2; read line && echo got; exit 3\n");
  auto result = run_program(program, {"a b", "$HOME \"q\""}, 30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 3);
  // "$HOME" and the quotes arrive literally, so the arguments are passed without any shell
  // expansion.
  EXPECT_EQ(result->standard_output, "out:a b|$HOME \"q\"") << "arguments arrive unchanged, standard input is empty";
  EXPECT_EQ(result->standard_error, "err");

  auto missing = run_program((tree.root() / "absent").string(), {}, 30s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A bare program name is refused rather than looked up on PATH.
  EXPECT_FALSE(run_program("sh", {}, 30s).has_value()) << "only absolute paths";
}

TEST(ProcessRunner, ProgramsStartWithTheSoftDescriptorLimitFoundBeforeTheRaise) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The raise below only changes something when the hard limit is above 1024.
  if (limit.rlim_max <= 1024) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " leaves nothing to raise";
  // Starts from a soft limit of 1024 and keeps the hard limit, then raises the soft limit up to
  // the hard one.
  const rlimit session{1024, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
  ASSERT_TRUE(tarnwick::utils::raise_descriptor_limit().has_value());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);

  TempTree tree;
  // The child's soft limit is the 1024 found before the raise, not the raised value.
  auto result = run_program(stub(tree, "n.sh", "ulimit -Sn\n"), {}, 30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standard_output, "1024\n") << "a program that waits with select() keeps the limit it can use";
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ProcessRunner, TimeoutKillsTheProcessGroup) {
  TempTree tree;
  const auto marker = tree.root() / "survived";
  // The background subshell touches the marker after 3 seconds unless it is killed along with the
  // group.
  const auto program = stub(tree, "slow.sh", "(sleep 3; touch " + marker.string() + ") &\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = run_program(program, {}, 500ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::timed_out);
  // This is far below the script's 30-second sleep, so the timeout ended the run, not the script.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Waits past the subshell's 3 seconds before looking for the marker.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the program's children die with it";
}

// What a contained program starts with: its input on a pipe, standard error on /dev/null, no other
// descriptor (one this process left open without close-on-exec included), the given environment
// alone, the limits, SIGPIPE ignored and a process group of its own.
TEST(ProcessRunner, ContainedProgramsStartWithWhatTheyAreGiven) {
  const int leaked = ::dup(STDERR_FILENO);  // no close-on-exec
  // It must be above the three standard descriptors to count as an extra one that the child should
  // not inherit.
  ASSERT_GE(leaked, 3);
  ProgramOptions options;
  options.standard_input = "the settings";
  options.capture_standard_error = false;
  options.environment = std::vector<std::string>{"TMPDIR=/somewhere"};
  // 512 MiB, which is the 536870912 bytes in the expected limits line.
  options.address_space_bytes = std::uint64_t{512} << 20;
  // The expected line shows a soft CPU limit of 7 seconds and a hard limit of 8.
  options.cpu_time = 7s;
  options.contained = true;
  // Each step prints one line: the input, the open descriptors, the targets of fds 0 and 2, the
  // environment, the three limits, the ignored-signal mask and the group check.
  const std::string script =
      "cat; echo; ls /proc/$$/fd | tr '\\n' ' '; echo; readlink /proc/$$/fd/0 /proc/$$/fd/2 | sed 's/:.*//' | tr '\\n' ' '; echo;"
      "tr '\\0' '\\n' < /proc/$$/environ; grep -E '^Max (core file size|address space|cpu time)' /proc/$$/limits | tr -s ' ';"
      "grep SigIgn /proc/$$/status; [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own-group";
  auto result = run_program("/bin/sh", {"-c", script}, options);
  ::close(leaked);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::istringstream lines(result->standard_output);
  std::string input, fds, ends, environment, core, address_space, cpu, ignored, group;
  // Cpu comes before core and address space because grep keeps the order of /proc/<pid>/limits.
  for (auto* line : {&input, &fds, &ends, &environment, &cpu, &core, &address_space, &ignored, &group}) std::getline(lines, *line);
  EXPECT_EQ(input, "the settings");
  // These are the shell's own descriptors, so the dup above was not inherited.
  EXPECT_EQ(fds, "0 1 2 ") << "every descriptor but the three is closed";
  // sed cuts "pipe:[inode]" down to "pipe".
  EXPECT_EQ(ends, "pipe /dev/null ");
  // The environment holds exactly the one variable given.
  EXPECT_EQ(environment, "TMPDIR=/somewhere");
  // More lines followed the environment, so the environment took a single line.
  EXPECT_FALSE(lines.eof()) << result->standard_output;
  EXPECT_EQ(cpu, "Max cpu time 7 8 seconds ");
  EXPECT_EQ(core, "Max core file size 0 0 bytes ");
  EXPECT_EQ(address_space, "Max address space 536870912 536870912 bytes ");
  ASSERT_TRUE(ignored.starts_with("SigIgn:")) << ignored;
  // SigIgn is a hex mask, and bit SIGPIPE - 1 is set when SIGPIPE is ignored.
  EXPECT_NE(std::stoull(ignored.substr(7), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  // Field 5 of /proc/<pid>/stat is the process group, so a value equal to the PID means the shell
  // leads its own group.
  EXPECT_EQ(group, "own-group");
}

// A program killed by the runner takes its process group with it: past its output cap, or when
// the stop flag is raised.
TEST(ProcessRunner, OutputCapAndStopKillTheProcessGroup) {
  TempTree tree;
  std::atomic<bool> stop{false};
  struct Case {
    const char* name;
    std::string body;
    std::errc error;
  };
  // The endless echo passes the 64 KiB cap and ends as file_too_large; the sleeping script is
  // ended by the stop flag as operation_canceled.
  const Case cases[] = {
      {"cap", "while :; do echo 0123456789abcdef; done\n", std::errc::file_too_large},
      {"stop", "sleep 30\n", std::errc::operation_canceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto marker = tree.root() / (std::string(c.name) + ".survived");
    const auto program = stub(tree, std::string(c.name) + ".sh", "(sleep 3; touch " + marker.string() + ") &\n" + c.body);
    ProgramOptions options;
    options.output_limit = 64 * 1024;
    options.stop = &stop;
    // Reset for each case so that no run starts with the flag already raised.
    stop = false;
    std::thread raise([&] {
      std::this_thread::sleep_for(300ms);
      // Only the stop case raises the flag, 300 ms after the thread starts.
      if (c.error == std::errc::operation_canceled) stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = run_program(program, {}, options);
    raise.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the program's children die with it";
  }
}

// A contained program dies with the process that started it, even when that one is killed.
TEST(ProcessRunner, ContainedProgramsDieWithTheirStarter) {
  TempTree tree;
  const auto pid_file = tree.root() / "pid";
  // The forked child is the starter: it runs the contained program and waits in run_program.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ProgramOptions options;
    options.contained = true;
    options.timeout = 60s;
    // Writing to a temporary name and then renaming means the parent never reads a half-written
    // PID.
    run_program("/bin/sh", {"-c", "echo $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() + ".tmp " + pid_file.string() +
                                      " && exec sleep 60"},
                options);
    ::_exit(0);
  }
  // Waits up to 10 seconds for the PID file, then kills the starter with SIGKILL so it gets no
  // chance to clean up.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  std::ifstream in(pid_file);
  pid_t program = 0;
  ASSERT_TRUE(in >> program);
  // Gone, or a zombie that its new parent has yet to reap.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string line;
    // The state letter follows the last ')' and a space, and rfind copes with a command name that
    // contains ')'; a missing stat file counts as gone.
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
  };
  const auto dead_by = std::chrono::steady_clock::now() + 5s;
  while (alive() && std::chrono::steady_clock::now() < dead_by) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive());
  // Removes the sleeper if it outlived the check, so it does not linger after the test.
  if (alive()) ::kill(program, SIGKILL);
}

TEST(CommandRunner, ResultsOfTheScript) {
  TempTree tree;
  // A stand-in PowerShell: prints its script, or fails the way the script asks.
  const auto shell = stub(tree, "powershell",
                          "case \"$2\" in\n"
                          "  *fail*) printf 'bad \\377 thing\\n' >&2; exit 1 ;;\n"
                          "  *empty*) exit 0 ;;\n"
                          "  *bytes*) printf 'a\\377b\\n' ;;\n"
                          "  *) printf '%s|%s\\n' \"$1\" \"$2\" ;;\n"
                          "esac\n");
  // The script receives "-Command" as $1 and the full script as $2, and picks its behaviour from
  // words in that script.
  ProgramPowerShellHost host(shell, 30s);
  auto echoed = run_command(host, kGetComputerInfo);
  ASSERT_TRUE(echoed.has_value());
  // The echoed $2 shows that kUtf8Prefix is put in front and the script's text is left unchanged.
  EXPECT_EQ(*echoed, "-Command|" + std::string(kUtf8Prefix) + std::string(kGetComputerInfo) + "\n")
      << "the prefix, the quotes intact and the trailing line break kept";
  EXPECT_EQ(run_command(host, "empty").value(), "");
  // The byte 0xFF in the output becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(run_command(host, "bytes").value(), "a\xEF\xBF\xBD" "b\n");
  auto failed = run_command(host, "fail");
  ASSERT_FALSE(failed.has_value());
  // Standard error is decoded the same lossy way and quoted in the failure text together with the
  // exit code.
  EXPECT_EQ(failed.error().message(), "OS command program failure - PowerShell command failed (exit code Some(1)): bad \xEF\xBF\xBD thing\n");

  auto missing = run_command(ProgramPowerShellHost((tree.root() / "none").string(), 30s), "x");
  ASSERT_FALSE(missing.has_value());
  // A missing program is an invocation error, not a command failure.
  EXPECT_EQ(missing.error().kind(), tarnwick::TarnwickError::Kind::OsCommandInvocationError);
}

TEST(CommandRunner, SingleQuotedNamesRoundTrip) {
  // The names include an empty one and one made only of quotes.
  for (std::string name : {"Ethernet 2", "it's \"$x\"; `rm`", "''", ""}) {
    const std::string quoted = single_quoted(name);
    EXPECT_EQ(parse_single_quoted(quoted), name);
  }
  // A quote inside the name is doubled within the quotes.
  EXPECT_EQ(single_quoted("a'b"), "'a''b'");
  // Text after the closing quote makes the parse fail.
  EXPECT_EQ(parse_single_quoted("'a' ; evil"), std::nullopt);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // A truncated three-byte sequence becomes a single replacement character.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  // The overlong C0 80 gives two replacements, one for each byte.
  EXPECT_EQ(utf8_lossy("\xC0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace pal::windows_wrappers

#include "pal/src/location/location_settings.hpp"

namespace pal::location {
namespace {

TEST(LocationSettings, OpenerOutcomes) {
  pal::testing::TempTree tree;
  const auto opener = [&](const std::string& name, const std::string& body) {
    const auto path = tree.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  PlatformSettings settings;
  settings.location_opener = opener("ok.sh", "[ \"$1\" = settings://location ] && exit 0; exit 9\n");
  EXPECT_TRUE(open_location_settings(settings).has_value());
  // The second call runs the opener again.
  EXPECT_TRUE(open_location_settings(settings).has_value()) << "each call starts its own opener";
  settings.location_opener = opener("fails.sh", "exit 4\n");
  // A non-zero exit is reported together with its code.
  EXPECT_EQ(open_location_settings(settings).error(), "The location settings opener exited with code 4");
  settings.location_opener = (tree.root() / "missing").string();
  // A missing opener gives the OS error text.
  EXPECT_EQ(open_location_settings(settings).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pal::location
