/*
 * Builds the process's log outputs and keeps the one started set in a process-wide cell.
 * from_environment derives the settings from environment variables. create turns them into a
 * standard-output TextOutput, a file TextOutput whose lines go to an encrypting writer thread, and
 * an optional error-reporting sink. install adds these to the log facade, and stop removes them
 * and flushes. start does this once under the cell's mutex and registers an exit handler; reload,
 * flush and log_dir copy what they need from the cell under the same mutex.
 */
#include "desktop/shell/src/utils/logging/logging_system.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "desktop/shell/src/utils/logging/crash_capture.hpp"
#include "desktop/shell/src/utils/logging/line_format.hpp"
#include "desktop/shell/src/zeruz_info.hpp"
#include "runtime/src/utils/log_spans.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick_desktop::logging::logging_system {
namespace {

// It begins with "tarnwick", so the default file filter's "tarnwick=debug" covers this file's own
// warnings by prefix.
constexpr std::string_view kTarget = "tarnwick_desktop::utils::logging::logging_system";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives none, while a set but empty one gives an empty text; each caller
  // decides what empty means.
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void write_stdout(std::string line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed after each line so output appears at once even when standard output is a pipe or file
  // and would otherwise be buffered.
  std::fflush(stdout);
}

// The process-wide outputs and the cells other parts read. Set once; never cleared.
struct ProcessCells {
  std::mutex mutex;
  std::unique_ptr<LoggingSystem> system;
  std::optional<std::filesystem::path> log_dir;
};
ProcessCells& cells() {
  // Allocated and never deleted, so no destructor runs at exit, and the exit handler or a thread
  // still logging can reach the cells.
  static ProcessCells* instance = new ProcessCells;  // threads may still log during exit
  return *instance;
}

}  // namespace

LoggingSettings LoggingSettings::from_environment() {
  LoggingSettings s;
  s.filter = env("TARNWICK_LOG");
  const auto no_color = env("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  s.no_color = no_color && !no_color->empty();
  std::filesystem::path data_home;
  // XDG_DATA_HOME is used only when it is absolute; a relative or empty value falls back to HOME.
  // With neither set, both folders stay empty, which create() and start() refuse.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    data_home = *xdg;
  } else if (auto home = env("HOME"); home && !home->empty()) {
    data_home = std::filesystem::path(*home) / ".local" / "share";
  }
  s.error_reporting = error_reporting::build_settings();
  if (auto rate = env("TARNWICK_TRACES_SAMPLE_RATE")) {
    if (auto parsed = error_reporting::parse_sample_rate(*rate)) {
      s.error_reporting.traces_sample_rate = *parsed;
    } else {
      // The rate keeps the value build_settings() gave, and install() logs the reason.
      s.sample_rate_problem = parsed.error();
    }
  }
  if (!data_home.empty()) {
    s.log_dir = data_home / std::string(kApplicationIdentifier) / "logs";
    s.crash_dir = data_home / std::string(kApplicationIdentifier) / "crashes";
  }
  return s;
}

TextOutput::TextOutput(LogFilter filter, bool colour, LineWriter write_line, const tarnwick::utils::WallClock& clock)
    : filter_(std::make_shared<const LogFilter>(std::move(filter))),
      colour_(colour),
      write_line_(std::move(write_line)),
      clock_(&clock) {}

bool TextOutput::enabled(tarnwick::log::Level level, std::string_view target) const {
  // The acquire load pairs with set_filter's release store. The loaded pointer keeps that filter
  // alive for the whole call, even if it is replaced meanwhile.
  return filter_.load(std::memory_order_acquire)->enabled(level, target);
}

void TextOutput::write(const tarnwick::log::Event& event) {
  write_line_(format_line(event, tarnwick::log::current_spans(), clock_->now(), colour_));
}

void TextOutput::set_filter(LogFilter filter) {
  filter_.store(std::make_shared<const LogFilter>(std::move(filter)), std::memory_order_release);
}

std::shared_ptr<const LogFilter> TextOutput::filter() const { return filter_.load(std::memory_order_acquire); }

std::expected<std::unique_ptr<LoggingSystem>, std::string> LoggingSystem::create(const LoggingSettings& settings,
                                                                                 LoggingDependencies deps) {
  if (settings.log_dir.empty()) {
    return std::unexpected(std::string("the user's data folder was not found (neither XDG_DATA_HOME nor HOME is set)"));
  }
  // The device UID keys the files and names the device in reports; without it the program does not start.
  auto key = deps.key_source();
  if (!key) return std::unexpected(key.error());
  tarnwick::Uuid device_uid;
  device_uid.bytes = *key;
  // The returned key is zeroed once it is copied into the UID; the writer below receives the key
  // source, not this copy.
  key->fill(0);

  std::unique_ptr<LoggingSystem> system(new LoggingSystem);
  system->log_dir_ = settings.log_dir;
  system->sample_rate_problem_ = settings.sample_rate_problem;
  // An empty address means no reporter at all; a malformed one leaves reporting off and records
  // why, for install() to log.
  if (!settings.error_reporting.dsn.empty()) {
    if (auto dsn = error_reporting::parse_dsn(settings.error_reporting.dsn)) {
      system->reporter_ = std::make_shared<error_reporting::ErrorReporter>(settings.error_reporting, std::move(*dsn),
                                                                          *deps.clock, deps.report_transport);
      error_reporting::configure_error_scope(system->reporter_->scope(), device_uid.to_string(), deps.stored_device);
      system->reporter_sink_ = std::make_shared<error_reporting::ErrorReportingSink>(system->reporter_);
    } else {
      system->reporter_failure_ = dsn.error();
    }
  }
  std::optional<LogFilter> from_env;
  if (settings.filter) {
    // A TARNWICK_LOG that fails strict parsing is dropped and both outputs get their defaults. An
    // empty one parses to no directives, so nothing passes on either output.
    if (auto parsed = LogFilter::parse_strict(*settings.filter)) from_env = std::move(*parsed);
  }
  const auto& clock = *deps.clock;
  // One filter from the environment governs both outputs. Without it, standard output shows info
  // and above when headless and nothing when windowed.
  LogFilter stdout_filter = from_env ? *from_env : LogFilter::parse_lenient(settings.headless ? "info" : "off");
  system->stdout_ = std::make_shared<TextOutput>(std::move(stdout_filter), !settings.no_color,
                                                 deps.stdout_writer ? deps.stdout_writer : write_stdout, clock);
  auto writer = encryption::create_log_writer(settings.log_dir, clock, deps.key_source);
  if (writer) {
    system->writer_ = std::move(*writer);
    auto* thread = system->writer_.get();
    // File lines are never coloured, and they are pushed onto the writer thread's queue instead of
    // being written here.
    system->file_ = std::make_shared<TextOutput>(from_env ? *from_env : LogFilter::parse_lenient(kDefaultLogFilter),
                                                 false, [thread](std::string line) { thread->push(std::move(line)); },
                                                 clock);
  } else {
    // file_ stays null, which install(), stop() and reload_file_log_level() each check.
    system->writer_failure_ = writer.error();
  }
  return system;
}

LoggingSystem::~LoggingSystem() {
  stop();
  // The writer thread writes what is still queued before it ends.
}

void LoggingSystem::stop() {
  // The flag makes removal happen once, so a destructor after an explicit stop() removes nothing
  // twice; the flush runs either way.
  if (installed_) {
    installed_ = false;
    tarnwick::log::remove_sink(stdout_);
    if (file_) tarnwick::log::remove_sink(file_);
    if (reporter_sink_) {
      tarnwick::log::remove_sink(reporter_sink_);
      tarnwick::log::remove_span_observer(reporter_sink_);
    }
  }
  if (writer_) writer_->flush();
}

void LoggingSystem::install() {
  if (installed_) return;
  installed_ = true;
  tarnwick::log::add_sink(stdout_);
  if (file_) tarnwick::log::add_sink(file_);
  if (reporter_sink_) {
    tarnwick::log::add_sink(reporter_sink_);
    tarnwick::log::add_span_observer(reporter_sink_);
  }
  // These warnings come after the sinks are added so that they reach the outputs just installed.
  if (!sample_rate_problem_.empty()) {
    tarnwick::log::warn(kTarget, "Ignoring TARNWICK_TRACES_SAMPLE_RATE, no performance traces are sent",
                        {{"err", sample_rate_problem_}});
  }
  if (!reporter_failure_.empty()) {
    tarnwick::log::warn(kTarget, "Error reporting is off", {{"err", reporter_failure_}});
  }
  if (!writer_failure_.empty()) {
    tarnwick::log::warn(kTarget, "Failed to create the log file writer, logging without log files",
                        {{"err", writer_failure_}});
  }
}

std::expected<void, std::string> LoggingSystem::reload_file_log_level(const std::optional<std::string>& text) {
  LogFilter next;
  if (text) {
    auto parsed = LogFilter::parse_strict(*text);
    if (!parsed) return std::unexpected("Invalid log filter '" + *text + "': " + parsed.error());
    next = std::move(*parsed);
  } else {
    next = LogFilter::parse_lenient(kDefaultLogFilter);
  }
  // Logged before the swap, so the file output judges this line by the old filter.
  tarnwick::log::info(kTarget, "Updating file log level to: " + next.to_text());
  if (!file_) return std::unexpected(std::string("Failed to reload file log level: the file output does not exist"));
  file_->set_filter(std::move(next));
  return {};
}

std::expected<void, std::string> start(const LoggingSettings& settings, LoggingDependencies deps) {
  auto& c = cells();
  std::lock_guard lock(c.mutex);
  if (settings.log_dir.empty()) return std::unexpected(std::string("the user's data folder was not found"));
  // The folder is recorded before the other checks, so log_dir() answers even when this start then
  // fails, and a later start never changes it.
  if (!c.log_dir) c.log_dir = settings.log_dir;
  init_zeruz_info();
  if (c.system) return std::unexpected(std::string("the process's log outputs are already installed"));
  // The crypto library registers its exit handler on its first full initialisation, and handlers run
  // in reverse order of registration. Initialised here, before our handler below (a call without
  // options returns at once and initialises nothing), the queued lines are written and the writer
  // thread ends before the library tears itself down.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  auto system = LoggingSystem::create(settings, std::move(deps));
  if (!system) return std::unexpected(system.error());
  c.system = std::move(*system);
  c.system->install();
  // The cell's system was set just above and is never reset, so the handler reads it without the
  // mutex; it stops the outputs, then closes the writer.
  std::atexit([] {
    auto& system = *cells().system;
    system.stop();
    if (system.writer()) system.writer()->close();
  });
  // Crashes from earlier runs are reported and crash capture is installed only when a reporter
  // exists; a failed install only logs a warning.
  if (auto reporter = c.system->reporter()) {
    error_reporting::set_process_reporter(reporter);
    if (!settings.crash_dir.empty()) {
      reporter->report_crashes(settings.crash_dir);
      if (auto installed = crash_capture::install(settings.crash_dir); !installed) {
        tarnwick::log::warn(kTarget, "Crash capture is off", {{"err", installed.error()}});
      }
    }
  }
  return {};
}

std::expected<void, std::string> reload_file_log_level(const std::optional<std::string>& text) {
  auto& c = cells();
  LoggingSystem* system;
  {
    std::lock_guard lock(c.mutex);
    // Only the pointer is copied under the lock. The cell's system is never reset, so the pointer
    // is still valid after unlocking.
    system = c.system.get();
  }
  if (!system) return std::unexpected(std::string("Failed to reload file log level: logging has not started"));
  return system->reload_file_log_level(text);
}

void flush() {
  auto& c = cells();
  LoggingSystem* system;
  {
    std::lock_guard lock(c.mutex);
    system = c.system.get();
  }
  if (system && system->writer()) system->writer()->flush();
}

std::optional<std::filesystem::path> log_dir() {
  auto& c = cells();
  std::lock_guard lock(c.mutex);
  return c.log_dir;
}

}  // namespace tarnwick_desktop::logging::logging_system
