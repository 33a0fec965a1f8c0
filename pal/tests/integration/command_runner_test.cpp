// The process runner and the command runner on small stub programs.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>

#include "pal/src/windows_wrappers/command_runner/powershell.hpp"
#include "pal/src/windows_wrappers/command_runner/process_runner.hpp"
#include "pal/tests/support/fake_platform.hpp"
#include "runtime/src/utils/descriptor_limit.hpp"

namespace pal::windows_wrappers {
namespace {

using namespace std::chrono_literals;
using pal::testing::TempTree;

std::string stub(const TempTree& tree, const std::string& name, const std::string& body) {
  const auto path = tree.write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST(ProcessRunner, ExitCodesOutputsAndStandardInput) {
  TempTree tree;
  const auto program = stub(tree, "p.sh", "printf 'out:%s|%s' \"$1\" \"$2\"; printf 'err' >&2; read line && echo got; exit 3\n");
  auto result = run_program(program, {"a b", "$HOME \"q\""}, 30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->standard_output, "out:a b|$HOME \"q\"") << "arguments arrive unchanged, standard input is empty";
  EXPECT_EQ(result->standard_error, "err");

  auto missing = run_program((tree.root() / "absent").string(), {}, 30s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(run_program("sh", {}, 30s).has_value()) << "only absolute paths";
}

TEST(ProcessRunner, ProgramsStartWithTheSoftDescriptorLimitFoundBeforeTheRaise) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 1024) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " leaves nothing to raise";
  const rlimit session{1024, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
  ASSERT_TRUE(tarnwick::utils::raise_descriptor_limit().has_value());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, limit.rlim_max);

  TempTree tree;
  auto result = run_program(stub(tree, "n.sh", "ulimit -Sn\n"), {}, 30s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->standard_output, "1024\n") << "a program that waits with select() keeps the limit it can use";
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ProcessRunner, TimeoutKillsTheProcessGroup) {
  TempTree tree;
  const auto marker = tree.root() / "survived";
  const auto program = stub(tree, "slow.sh", "(sleep 3; touch " + marker.string() + ") &\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = run_program(program, {}, 500ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the program's children die with it";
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
  ProgramPowerShellHost host(shell, 30s);
  auto echoed = run_command(host, kGetComputerInfo);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "-Command|" + std::string(kUtf8Prefix) + std::string(kGetComputerInfo) + "\n")
      << "the prefix, the quotes intact and the trailing line break kept";
  EXPECT_EQ(run_command(host, "empty").value(), "");
  EXPECT_EQ(run_command(host, "bytes").value(), "a\xEF\xBF\xBD" "b\n");
  auto failed = run_command(host, "fail");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "OS command program failure - PowerShell command failed (exit code Some(1)): bad \xEF\xBF\xBD thing\n");

  auto missing = run_command(ProgramPowerShellHost((tree.root() / "none").string(), 30s), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), tarnwick::TarnwickError::Kind::OsCommandInvocationError);
}

TEST(CommandRunner, SingleQuotedNamesRoundTrip) {
  for (std::string name : {"Ethernet 2", "it's \"$x\"; `rm`", "''", ""}) {
    const std::string quoted = single_quoted(name);
    EXPECT_EQ(parse_single_quoted(quoted), name);
  }
  EXPECT_EQ(single_quoted("a'b"), "'a''b'");
  EXPECT_EQ(parse_single_quoted("'a' ; evil"), std::nullopt);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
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
  EXPECT_TRUE(open_location_settings(settings).has_value()) << "each call starts its own opener";
  settings.location_opener = opener("fails.sh", "exit 4\n");
  EXPECT_EQ(open_location_settings(settings).error(), "The location settings opener exited with code 4");
  settings.location_opener = (tree.root() / "missing").string();
  EXPECT_EQ(open_location_settings(settings).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pal::location
