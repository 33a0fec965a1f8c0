#include "desktop/shell/src/utils/logging/logging_system.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include "desktop/shell/src/zeruz_info.hpp"

namespace tarnwick_desktop::logging::logging_system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
namespace log = tarnwick::log;

const encryption::Key kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Harness {
  fs::path dir = fs::temp_directory_path() / ("logsys_" + std::to_string(getpid()) + "_" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  tarnwick::utils::ManualWallClock clock{sys_days{2024y / June / 11} + 9h};
  std::mutex mutex;
  std::vector<std::string> stdout_lines;

  Harness() { fs::remove_all(dir); }
  ~Harness() { fs::remove_all(dir); }

  LoggingSettings settings(std::optional<std::string> filter = std::nullopt, bool headless = false) {
    LoggingSettings s;
    s.filter = std::move(filter);
    s.no_color = true;
    s.log_dir = dir / "logs";
    s.headless = headless;
    return s;
  }
  LoggingDependencies deps() {
    LoggingDependencies d;
    d.clock = &clock;
    d.key_source = [] { return std::expected<encryption::Key, std::string>(kKey); };
    d.stdout_writer = [this](std::string line) {
      std::lock_guard lock(mutex);
      stdout_lines.push_back(std::move(line));
    };
    return d;
  }
  std::unique_ptr<LoggingSystem> make(const LoggingSettings& s) {
    auto system = LoggingSystem::create(s, deps());
    EXPECT_TRUE(system.has_value()) << system.error();
    (*system)->install();
    return std::move(*system);
  }
  std::string file_text(LoggingSystem& system) {
    system.writer()->flush();
    auto text = encryption::decrypt_entries(
        [&] {
          std::ifstream in(dir / "logs" / "logs.2024-06-11-09", std::ios::binary);
          return std::string{std::istreambuf_iterator<char>(in), {}};
        }(),
        kKey);
    return text.value_or("<" + text.error() + ">");
  }
  std::string stdout_text() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& l : stdout_lines) all += l;
    return all;
  }
};

// One event per (target, level) of interest.
void emit_sample() {
  for (const char* target : {"tarnwick::runner", "tarnwick_desktop::tray", "qev_zeruz", "pal::wifi", "h2::codec"}) {
    log::trace(target, "t");
    log::debug(target, "d");
    log::info(target, "i");
    log::warn(target, "w");
    log::error(target, "e", {{"error", "x"}});
  }
}

int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LoggingSystem, OutputsAndTheirStartingFilters) {
  struct Case {
    std::optional<std::string> env;
    bool headless;
    int stdout_lines;     // of the 25 sample events
    int file_lines;
    std::string file_has;
    std::string file_lacks;
  };
  const Case cases[] = {
      // Without the variable: standard output silent (with a window) or INFO (headless); the
      // files take debug and above of the four named prefixes only.
      {std::nullopt, false, 0, 16, " DEBUG tarnwick_desktop::tray: d", "h2::codec"},
      {std::nullopt, true, 15, 16, " DEBUG pal::wifi: d", "TRACE"},
      {"trace", false, 25, 25, "h2::codec: t", "<"},
      {"pal=loud", false, 0, 16, " DEBUG qev_zeruz: d", "h2::codec"},  // does not parse: as if unset
      {"warn", true, 10, 10, "WARN h2::codec: w", " INFO"},
  };
  for (const Case& c : cases) {
    Harness h;
    {
      auto system = h.make(h.settings(c.env, c.headless));
      emit_sample();
      const std::string file = h.file_text(*system);
      EXPECT_EQ(count(file, "\n"), c.file_lines) << c.env.value_or("-") << file;
      EXPECT_NE(file.find(c.file_has), std::string::npos) << file;
      EXPECT_EQ(file.find(c.file_lacks), std::string::npos) << file;
      EXPECT_EQ(file.find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(count(h.stdout_text(), "\n"), c.stdout_lines) << c.env.value_or("-");
  }
}

TEST(LoggingSystem, ColourOnStandardOutputUnlessNoColor) {
  for (bool no_color : {false, true}) {
    Harness h;
    auto s = h.settings("info");
    s.no_color = no_color;
    {
      auto system = h.make(s);
      log::info("tarnwick", "hello");
      EXPECT_EQ(h.file_text(*system).find('\x1b'), std::string::npos);
    }
    EXPECT_EQ(h.stdout_text().find('\x1b') != std::string::npos, !no_color);
  }
  // The variable counts only when it is not empty.
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(LoggingSettings::from_environment().no_color);
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_TRUE(LoggingSettings::from_environment().no_color);
  ::unsetenv("NO_COLOR");
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(LoggingSettings::from_environment().log_dir, "/srv/data/com.zelvo.ostrelnet.qev.zeruz.desktop/logs");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(LoggingSystem, ReloadChangesOnlyTheFileFilter) {
  Harness h;
  auto system = h.make(h.settings("trace"));
  ASSERT_TRUE(system->reload_file_log_level(std::string("warn")));
  emit_sample();
  std::string file = h.file_text(*system);
  EXPECT_NE(file.find("Updating file log level to: warn"), std::string::npos);
  EXPECT_EQ(count(file, "\n"), 1 + 10) << file;  // the INFO update line itself passed the old filter

  ASSERT_TRUE(system->reload_file_log_level(std::string("qev_zeruz=trace")));
  ASSERT_TRUE(system->reload_file_log_level(std::nullopt));  // back to the default, not the variable's
  EXPECT_EQ(system->file_output()->filter()->to_text(), kDefaultLogFilter);

  auto bad = system->reload_file_log_level(std::string("pal=loud"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Invalid log filter 'pal=loud': ")) << bad.error();
  EXPECT_EQ(system->file_output()->filter()->to_text(), kDefaultLogFilter);
  EXPECT_EQ(system->stdout_output()->filter()->to_text(), "trace");
}

// While threads log, the file filter flips between two; every line written is one that one of the
// two filters lets through, and once the last reload returns only its filter decides.
TEST(LoggingSystem, ReloadWhileLinesAreWritten) {
  Harness h;
  auto system = h.make(h.settings());
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop, &rounds] {
      while (!stop.load()) {
        log::debug("tarnwick::a", "ta");
        log::debug("pal::b", "pb");
        log::debug("h2::c", "hc");
        ++rounds;
      }
    });
  }
  // Waits until the loggers have gone round `n` more times, however slow the machine.
  const auto await_rounds = [&rounds](long n) {
    const long target = rounds.load() + n;
    while (rounds.load() < target) std::this_thread::yield();
  };
  await_rounds(100);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(system->reload_file_log_level(std::string(i % 2 ? "pal=debug" : "tarnwick=debug")));
    if (i % 20 == 0) await_rounds(10);
  }
  ASSERT_TRUE(system->reload_file_log_level(std::string("tarnwick=debug")));
  await_rounds(100);
  stop = true;
  for (auto& t : loggers) t.join();
  // Drained first, so the queue's overflow rule cannot drop the lines below.
  const std::size_t before = h.file_text(*system).size();
  log::debug("pal::b", "after");
  log::debug("tarnwick::a", "after");
  const std::string file = h.file_text(*system);
  EXPECT_EQ(count(file, "h2::c"), 0);
  EXPECT_GT(count(file, "ta\n"), 0);
  EXPECT_EQ(file.find("pal::b: after"), std::string::npos);
  EXPECT_NE(file.find("tarnwick::a: after", before), std::string::npos);
}

TEST(LoggingSystem, UnwritableLogFolderIsAWarningNotASilentStart) {
  Harness h;
  fs::create_directories(h.dir);
  std::ofstream(h.dir / "logs") << "a file where the folder should be";
  auto s = h.settings("warn");
  auto created = LoggingSystem::create(s, h.deps());
  ASSERT_TRUE(created.has_value());
  auto& system = **created;
  system.install();
  EXPECT_EQ(system.file_output(), nullptr);
  EXPECT_NE(h.stdout_text().find("WARN tarnwick_desktop::utils::logging::logging_system: Failed to create the log file writer"),
            std::string::npos)
      << h.stdout_text();
  auto reload = system.reload_file_log_level(std::nullopt);
  ASSERT_FALSE(reload.has_value());
  EXPECT_TRUE(reload.error().starts_with("Failed to reload file log level: "));
}

TEST(LoggingSystem, UnknownFolderOrDeviceUidFailsTheStart) {
  Harness h;
  auto no_dir = h.settings();
  no_dir.log_dir.clear();
  EXPECT_FALSE(LoggingSystem::create(no_dir, h.deps()).has_value());
  auto deps = h.deps();
  deps.key_source = [] { return std::expected<encryption::Key, std::string>(std::unexpected("no agent id")); };
  auto no_uid = LoggingSystem::create(h.settings(), deps);
  ASSERT_FALSE(no_uid.has_value());
  EXPECT_EQ(no_uid.error(), "no agent id");
}

TEST(LoggingSystem, ProcessStartOnceSetsTheCells) {
  // The process keeps what it started until it exits, clock and writer included.
  Harness& h = *new Harness;
  EXPECT_FALSE(reload_file_log_level(std::nullopt).has_value());  // before the start
  ASSERT_TRUE(start(h.settings(), h.deps()));
  EXPECT_EQ(log_dir(), h.dir / "logs");
  ASSERT_NE(zeruz_info(), nullptr);
  const std::string started = zeruz_info()->zeruz_start_time;
  EXPECT_TRUE(started.ends_with("+00:00")) << started;
  EXPECT_EQ(zeruz_info()->commit_hash.size(), 40u);
  init_zeruz_info();
  EXPECT_EQ(zeruz_info()->zeruz_start_time, started);
  EXPECT_FALSE(start(h.settings(), h.deps()).has_value());
  EXPECT_TRUE(reload_file_log_level(std::string("warn")).has_value());
}

}  // namespace
}  // namespace tarnwick_desktop::logging::logging_system
