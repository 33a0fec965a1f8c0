/*
 * Tests `LogFilter`, which parses comma-separated directives into per-target levels and decides
 * whether a level and target are logged. `parse_lenient` drops bad directives, while
 * `parse_strict` fails on any of them. `to_text` writes the kept directives back in normalized
 * form.
 */
#include "desktop/shell/src/utils/logging/log_filter.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/src/utils/logging/logging_system.hpp"

namespace tarnwick_desktop::logging {
namespace {

using tarnwick::log::Level;

// Each case parses a filter text and asks whether one level of one target passes it.
TEST(LogFilter, DecidesByLongestMatchingTargetThenBareLevel) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // An empty filter passes nothing, not even errors; "pal=3" passes Info but not Debug.
  const Case cases[] = {
      {logging_system::kDefaultLogFilter, Level::Debug, "tarnwick::procedure::runner", true},
      {logging_system::kDefaultLogFilter, Level::Trace, "tarnwick::procedure::runner", false},
      {logging_system::kDefaultLogFilter, Level::Debug, "tarnwick_desktop::rpc", true},  // prefix, not module
      {logging_system::kDefaultLogFilter, Level::Error, "h2::codec", false},             // no directive matches
      {logging_system::kDefaultLogFilter, Level::Info, "pal::wifi", true},
      {"trace", Level::Trace, "h2::codec", true},
      {"warn", Level::Info, "tarnwick", false},
      {"warn", Level::Warn, "tarnwick", true},
      {"warn", Level::Error, "anything", true},
      {"qev_zeruz=trace", Level::Trace, "qev_zeruz::tray", true},
      {"qev_zeruz=trace", Level::Error, "tarnwick", false},
      {"warn,tarnwick=debug", Level::Debug, "tarnwick::x", true},
      {"warn,tarnwick=debug", Level::Debug, "pal::x", false},
      {"tarnwick=debug,tarnwick::api=error", Level::Info, "tarnwick::api::http", false},  // longer wins
      {"tarnwick::api=error,tarnwick=debug", Level::Info, "tarnwick::api::http", false},  // whatever the order
      {"tarnwick=off", Level::Error, "tarnwick::x", false},
      {"off", Level::Error, "tarnwick::x", false},
      {"TARNWICK=INFO", Level::Info, "TARNWICK", true},  // level words in any case
      {"pal=3", Level::Info, "pal", true},
      {"pal=3", Level::Debug, "pal", false},
      {"", Level::Error, "tarnwick", false},
  };
  for (const Case& c : cases) {
    const LogFilter f = LogFilter::parse_lenient(c.filter);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, StrictRejectsAnyBadDirectiveLenientSkipsIt) {
  // A missing level, a missing target, an unknown level word, a space inside a target, and a
  // second `=` each make strict parsing fail.
  const std::string_view bad[] = {"pal=loud", "warn,pal=", "=debug", "pal debug=info", "a=b=c"};
  for (auto text : bad) {
    auto strict = LogFilter::parse_strict(text);
    EXPECT_FALSE(strict.has_value()) << text;
  }
  // The error names the offending word.
  EXPECT_NE(LogFilter::parse_strict("pal=loud").error().find("loud"), std::string::npos);

  const LogFilter lenient = LogFilter::parse_lenient("pal=loud,tarnwick=debug");
  // Only the good directive is kept.
  ASSERT_EQ(lenient.directives().size(), 1u);
  EXPECT_EQ(lenient.to_text(), "tarnwick=debug");
}

TEST(LogFilter, WrittenBackInDirectiveSyntax) {
  EXPECT_EQ(LogFilter::parse_lenient(logging_system::kDefaultLogFilter).to_text(), logging_system::kDefaultLogFilter);
  // Spaces are trimmed, and level words are lowercased.
  EXPECT_EQ(LogFilter::parse_strict(" WARN , pal = Trace ")->to_text(), "warn,pal=trace");
  // A bare target with no level is written back as trace.
  EXPECT_EQ(LogFilter::parse_strict("tarnwick")->to_text(), "tarnwick=trace");
}

}  // namespace
}  // namespace tarnwick_desktop::logging
