/*
 * Parses comma-separated filter directives into an ordered list and decides, for each event, which
 * directive governs its target. Each trimmed part is read as a bare level, a bare target or
 * target=level. The strict parser stops at the first bad part, and the lenient one drops bad
 * parts. enabled() picks one directive by prefix match and compares its level with the event's.
 * to_text() writes the list back through the same name table, so its output parses to the same
 * directives.
 */
#include "desktop/shell/src/utils/logging/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwick_desktop::logging {
namespace {

// Indexed by LevelFilter's numeric value, so the order must match the enum: parsing casts an index
// to a level and to_text indexes by the level.
constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::expected<LevelFilter, std::string> parse_level(std::string_view word) {
  const std::string w = lower(word);
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    // Names compare case-insensitively, so "DEBUG" and "Debug" both give Debug.
    if (w == kLevelNames[i]) return static_cast<LevelFilter>(i);
  }
  // Numbers count up in verbosity: 0 is off, 5 is trace.
  if (w.size() == 1 && w[0] >= '0' && w[0] <= '5') return static_cast<LevelFilter>(w[0] - '0');
  return std::unexpected("error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
                         "\"debug\", \"trace\", or a number 0-5, found \"" + std::string(word) + "\"");
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::expected<LogFilter::Directive, std::string> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // A bare word is a level when it names one, else a target at every level.
    if (auto level = parse_level(text)) return LogFilter::Directive{std::nullopt, *level};
    // A level name always wins, so "warn" is a level; "pal" names no level and becomes a target
    // directive at Trace.
    if (valid_target(text)) return LogFilter::Directive{std::string(text), LevelFilter::Trace};
    return std::unexpected("invalid filter directive \"" + std::string(text) + "\"");
  }
  // Spaces on both sides are dropped: " pal = Debug " gives target "pal" at Debug, while "=debug"
  // leaves an empty target and is refused.
  const std::string_view target = trim(text.substr(0, eq));
  if (!valid_target(target)) return std::unexpected("invalid filter directive \"" + std::string(text) + "\"");
  auto level = parse_level(trim(text.substr(eq + 1)));
  // A bad level returns the level's own message, which quotes only the text after '='.
  if (!level) return std::unexpected(level.error());
  return LogFilter::Directive{std::string(target), *level};
}

// Calls `each` with every non-empty directive text.
template <class F>
void split(std::string_view text, F&& each) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // Empty pieces from ",," or a trailing comma are skipped, so "a,,b," yields two directives.
    if (!part.empty()) each(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// Off < Error < ... < Trace against the event's level: Trace is the most verbose.
bool passes(LevelFilter filter, tarnwick::log::Level level) {
  const int needed = 5 - static_cast<int>(level);  // Error -> 1, Trace -> 5
  return static_cast<int>(filter) >= needed;
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::parse_strict(std::string_view text) {
  LogFilter filter;
  std::string failure;
  split(text, [&](std::string_view part) {
    // Once one part has failed, later parts are ignored, so the message names the first bad
    // directive.
    if (!failure.empty()) return;
    auto d = parse_directive(part);
    if (d) {
      filter.directives_.push_back(std::move(*d));
    } else {
      failure = d.error();
    }
  });
  if (!failure.empty()) return std::unexpected(failure);
  return filter;
}

LogFilter LogFilter::parse_lenient(std::string_view text) {
  LogFilter filter;
  split(text, [&](std::string_view part) {
    if (auto d = parse_directive(part)) filter.directives_.push_back(std::move(*d));
  });
  return filter;
}

bool LogFilter::enabled(tarnwick::log::Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (d.target) {
      // A plain prefix test with no boundary, so "tar" also matches "tarnwick".
      if (!target.starts_with(*d.target)) continue;
      // Any matching target beats a bare level. Between targets the longer one wins, and with
      // equal length the later one wins because of <=.
      if (!best || !best->target || best->target->size() <= d.target->size()) best = &d;
    } else if (!best || !best->target) {
      best = &d;  // a later bare level replaces an earlier one
    }
  }
  return best && passes(best->level, level);
}

std::string LogFilter::to_text() const {
  std::string out;
  for (const Directive& d : directives_) {
    if (!out.empty()) out += ',';
    if (d.target) out += *d.target + "=";
    // Numbers given as levels are written back as names, so "pal=4" becomes "pal=debug".
    out += kLevelNames[static_cast<int>(d.level)];
  }
  return out;
}

}  // namespace tarnwick_desktop::logging
