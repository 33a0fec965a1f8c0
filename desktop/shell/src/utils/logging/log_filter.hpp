// Filters in directive syntax: directives separated by commas, each a bare level ("debug") or a
// target with a level ("pal=debug"). A target directive covers every event target that begins with
// it ("tarnwick" also covers "tarnwick_desktop"); the longest matching target decides, and a bare
// level decides for targets no directive names. Without any directive that matches, nothing passes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::logging {

// A directive's level: a maximum verbosity, or off.
enum class LevelFilter { Off, Error, Warn, Info, Debug, Trace };

class LogFilter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: a bare level
    LevelFilter level;
    bool operator==(const Directive&) const = default;
  };

  // Every directive must parse; the failure text names the first that does not.
  static std::expected<LogFilter, std::string> parse_strict(std::string_view text);
  // Directives that do not parse are skipped.
  static LogFilter parse_lenient(std::string_view text);

  bool enabled(tarnwick::log::Level level, std::string_view target) const;
  // The directives written back ("qev_zeruz=debug,warn"), in the order they were given.
  std::string to_text() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace tarnwick_desktop::logging
