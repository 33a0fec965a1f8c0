#include "desktop/shell/src/utils/logging/crash_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "desktop/shell/src/utils/logging/error_reporting.hpp"
#include "desktop/shell/tests/fake_ingest.hpp"

namespace tarnwick_desktop::logging::crash_capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
using tarnwick_desktop::test_peers::FakeIngest;

int* volatile crash_test_target = nullptr;  // unknown to the compiler, so the write really faults

[[gnu::noinline]] void crash_test_segfault() { *crash_test_target = 1; }
[[gnu::noinline]] void crash_test_uncaught() { throw std::runtime_error("the disk is full"); }
[[gnu::noinline]] void crash_test_abort() { std::abort(); }

// An exception leaving `crash` ends the process, whoever would have caught it above: it runs on a
// thread of its own, whose start has no handler, so the throwing frame is still on the stack when
// the process ends. (A noexcept function between would keep it under GCC, but clang unwinds to
// such a function before it ends the process.)
void crash_test_without_handlers(void (*crash)()) { std::thread(crash).join(); }

// Runs `crash` in a child process with crash capture installed; the signal that ended the child.
int crash_in_child(const fs::path& dir, void (*crash)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // a deliberate crash leaves no core file behind
    if (!install(dir)) ::_exit(90);
    crash_test_without_handlers(crash);
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

fs::path crash_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("crashes_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  return dir;
}

error_reporting::ErrorReporter reporter_for(const FakeIngest& ingest, const tarnwick::utils::WallClock& clock) {
  return {{ingest.dsn(), "qev-agent@1.42.0", "production"}, *error_reporting::parse_dsn(ingest.dsn()), clock};
}

// The sanitizers take fatal signals for themselves (and report the deliberate faults as errors), so
// the crash cases run only in a build without them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool crash_tests_sanitized = true;
#else
constexpr bool crash_tests_sanitized = false;
#endif

// A crashed process leaves a record that the next start reports, with the failing frame named,
// and removes once sent.
TEST(CrashCapture, CrashOfAChildIsReportedAtTheNextStart) {
  if (crash_tests_sanitized) GTEST_SKIP() << "the sanitizers handle fatal signals themselves";
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    std::string type, value, function;
  };
  const Case cases[] = {
      {"segfault", crash_test_segfault, SIGSEGV, "SIGSEGV", "Segmentation fault", "crash_test_segfault"},
      {"uncaught", crash_test_uncaught, SIGABRT, "std::runtime_error", "the disk is full", "crash_test_uncaught"},
      {"abort", crash_test_abort, SIGABRT, "SIGABRT", "Aborted", "crash_test_abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = crash_dir(c.name);
    ASSERT_EQ(crash_in_child(dir, c.crash), c.signal);
    ASSERT_EQ(pending(dir).size(), 1u);

    FakeIngest ingest;
    ASSERT_GT(ingest.port, 0);
    tarnwick::utils::ManualWallClock clock(system_clock::now());
    {
      auto reporter = reporter_for(ingest, clock);
      reporter.scope().set_tag("device_uid", "6ba7b810-9dad-31d1-80b4-00c04fd430c8");
      EXPECT_EQ(reporter.report_crashes(dir), 1u);
      reporter.flush();
    }
    const auto got = ingest.received();
    ASSERT_EQ(got.size(), 1u);
    const json& p = got[0]["payload"];
    EXPECT_EQ(p["level"], "fatal");
    EXPECT_EQ(p["tags"]["device_uid"], "6ba7b810-9dad-31d1-80b4-00c04fd430c8");
    const json& e = p["exception"]["values"][0];
    EXPECT_EQ(e["type"], c.type);
    EXPECT_EQ(e["value"], c.value);
    EXPECT_EQ(e["mechanism"]["handled"], false);
    EXPECT_EQ(e["mechanism"]["meta"]["signal"]["number"], c.signal);
    const json& frames = e["stacktrace"]["frames"];
    ASSERT_FALSE(frames.empty());
    bool named = false;
    for (const auto& f : frames) {
      named = named || (f.value("function", "").find(c.function) != std::string::npos &&
                        f.value("filename", "").ends_with("desktop/shell/tests/crash_capture_test.cpp"));
    }
    EXPECT_TRUE(named) << frames.dump(1);
    // A fault's trace ends at the failing instruction, not inside the handler.
    if (c.signal == SIGSEGV) {
      EXPECT_NE(frames.back().value("function", "").find(c.function), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
  }
}

// A record whose report could not be sent is kept for the next start; the same crash twice in a
// day is reported once; what cannot be read as a record is removed, other files stay.
TEST(CrashCapture, RecordsKeptUntilReported) {
  if (crash_tests_sanitized) GTEST_SKIP() << "the sanitizers handle fatal signals themselves";
  const fs::path dir = crash_dir("kept");
  ASSERT_EQ(crash_in_child(dir, crash_test_segfault), SIGSEGV);
  ASSERT_EQ(crash_in_child(dir, crash_test_segfault), SIGSEGV);
  std::ofstream(dir / "crash-1-2") << "not a record";
  std::ofstream(dir / "notes.txt") << "someone else's";
  std::ofstream(dir / "crash-3-4.tmp") << "being written";

  FakeIngest ingest(1);
  ASSERT_GT(ingest.port, 0);
  tarnwick::utils::ManualWallClock clock(system_clock::now());
  auto reporter = reporter_for(ingest, clock);
  EXPECT_EQ(reporter.report_crashes(dir), 1u);  // the second is the same crash, today
  reporter.flush();
  EXPECT_EQ(pending(dir).size(), 1u);  // refused by the ingest: kept
  EXPECT_EQ(reporter.report_crashes(dir), 1u);
  reporter.flush();
  EXPECT_TRUE(pending(dir).empty());
  EXPECT_EQ(ingest.received().size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "crash-1-2"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "crash-3-4.tmp"));
  fs::remove_all(dir);
}

// A record written by another hand: each row one field's value; a value the record cannot hold
// makes it no record (removed, never reported).
TEST(CrashCapture, FieldsOutOfRangeMakeNoRecord) {
  struct Row {
    const char* name;
    std::string time;
    std::string signal;
    bool record;
  };
  const Row rows[] = {
      {"a time of today", "1700000000", "11", true},
      {"the last second the clock holds", "9223372036", "11", true},
      {"a time past what nanoseconds hold", "10000000000", "11", false},
      {"a time before what nanoseconds hold", "-10000000000", "11", false},
      {"a time past 64 bits", "99999999999999999999", "11", false},
      {"a signal past int", "1700000000", "99999999999", false},
  };
  const fs::path dir = crash_dir("fields");
  fs::create_directories(dir);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / "crash-5-6";
    std::ofstream(file) << "tarnwick-crash 1\nsignal " << row.signal << "\ntime " << row.time << "\npc 0x10\nmaps\n";
    auto records = pending(dir);
    ASSERT_EQ(records.size(), row.record ? 1u : 0u);
    EXPECT_EQ(fs::exists(file), row.record);
    if (row.record) {
      EXPECT_EQ(duration_cast<seconds>(records[0].when.time_since_epoch()).count(), std::stoll(row.time));
    }
    fs::remove(file);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick_desktop::logging::crash_capture
