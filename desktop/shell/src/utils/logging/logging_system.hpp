// The desktop program's logging: every event of the process (the runtime's included, through the
// log facade) goes to standard output and to the encrypted hourly log files, each behind a filter
// of its own, and to error reporting, which sees every event. The file filter can be replaced while the program runs.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/src/shell/shell_settings.hpp"
#include "desktop/shell/src/utils/logging/encryption.hpp"
#include "desktop/shell/src/utils/logging/error_reporting.hpp"
#include "desktop/shell/src/utils/logging/log_filter.hpp"
#include "runtime/src/utils/clock.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::logging::logging_system {

inline constexpr std::string_view kDefaultLogFilter = "qev_zeruz=debug,tarnwick=debug,vornhelm=debug,pal=debug";
using tarnwick_desktop::kApplicationIdentifier;

struct LoggingSettings {
  std::optional<std::string> filter;  // TARNWICK_LOG: directives for both text outputs
  bool no_color = false;              // NO_COLOR set to a non-empty text
  // The folder of the log files; empty when the user's data folder cannot be found.
  std::filesystem::path log_dir;
  // Where a crash leaves its record for the next start to report (beside the logs folder).
  std::filesystem::path crash_dir;
  // Without a window, standard output shows INFO and above unless TARNWICK_LOG says otherwise.
  bool headless = true;
  // The report address (a build setting), release and environment of error reports.
  error_reporting::ErrorReportingSettings error_reporting;
  // Why TARNWICK_TRACES_SAMPLE_RATE was not taken (it then stays 0); logged once logging is up.
  std::string sample_rate_problem;

  // $XDG_DATA_HOME (else $HOME/.local/share) / the application identifier / "logs" and "crashes".
  static LoggingSettings from_environment();
};

// A text output: a sink whose filter can be swapped atomically and whose formatted lines go to
// `write_line`. Events are filtered by either the old or the new filter, never a mixture.
class TextOutput final : public tarnwick::log::Sink {
 public:
  using LineWriter = std::function<void(std::string line)>;
  TextOutput(LogFilter filter, bool colour, LineWriter write_line, const tarnwick::utils::WallClock& clock);

  bool enabled(tarnwick::log::Level level, std::string_view target) const override;
  void write(const tarnwick::log::Event& event) override;
  void set_filter(LogFilter filter);
  std::shared_ptr<const LogFilter> filter() const;

 private:
  std::atomic<std::shared_ptr<const LogFilter>> filter_;
  bool colour_;
  LineWriter write_line_;
  const tarnwick::utils::WallClock* clock_;
};

// What the file output needs besides the settings; tests inject their own.
struct LoggingDependencies {
  const tarnwick::utils::WallClock* clock = &tarnwick::utils::system_wall_clock();
  encryption::KeySource key_source = encryption::device_uid_key_source();
  // Where standard output's lines go.
  TextOutput::LineWriter stdout_writer;
  error_reporting::EnvelopeTransport report_transport = error_reporting::curl_transport();
  // The stored provisioned device, read once at start for the reports' scope; none reads nothing.
  error_reporting::StoredDeviceReader stored_device;
};

// One installed set of outputs. The process has at most one at a time (start() installs it); tests
// make their own.
class LoggingSystem {
 public:
  // Fails when the log folder is unknown or the device UID cannot be derived. A log writer that
  // cannot be created leaves the file output out and is logged as a warning once installed.
  static std::expected<std::unique_ptr<LoggingSystem>, std::string> create(const LoggingSettings& settings,
                                                                           LoggingDependencies deps = {});
  ~LoggingSystem();  // removes the outputs, then writes the lines still queued

  void install();
  // Removes the outputs and waits until the queued lines are written; the threads stay, idle.
  void stop();
  std::expected<void, std::string> reload_file_log_level(const std::optional<std::string>& text);
  const std::filesystem::path& log_dir() const { return log_dir_; }
  std::shared_ptr<TextOutput> stdout_output() const { return stdout_; }
  std::shared_ptr<TextOutput> file_output() const { return file_; }
  encryption::LogWriterThread* writer() const { return writer_.get(); }
  // None when the build has no report address.
  std::shared_ptr<error_reporting::ErrorReporter> reporter() const { return reporter_; }

 private:
  LoggingSystem() = default;
  std::filesystem::path log_dir_;
  std::shared_ptr<TextOutput> stdout_;
  std::shared_ptr<TextOutput> file_;
  std::unique_ptr<encryption::LogWriterThread> writer_;
  std::string writer_failure_;
  std::shared_ptr<error_reporting::ErrorReporter> reporter_;
  std::shared_ptr<error_reporting::ErrorReportingSink> reporter_sink_;
  std::string reporter_failure_;
  std::string sample_rate_problem_;
  bool installed_ = false;
};

// The process-wide start: creates and installs the outputs and sets the agent information. With
// error reporting on, it also reports the crashes an earlier run recorded and installs crash
// capture for this one.
// Fails as create() does, and when the outputs are already installed.
std::expected<void, std::string> start(const LoggingSettings& settings, LoggingDependencies deps = {});
// Replaces the file filter of the started outputs: none restores the default filter; a text must
// parse whole ("Invalid log filter '<text>': <reason>").
std::expected<void, std::string> reload_file_log_level(const std::optional<std::string>& text);
// Waits until every line queued for the log files so far is written (before the process replaces
// itself); nothing when logging has not started.
void flush();
// The log folder once start() has resolved it.
std::optional<std::filesystem::path> log_dir();

}  // namespace tarnwick_desktop::logging::logging_system
