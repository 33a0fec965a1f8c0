/*
 * Tests the log line text that format_line builds from an event, its enclosing spans, a time and a
 * colour flag, and the timestamp that line_timestamp renders. A line is the UTC time with six
 * fractional digits, then the level right-aligned in five characters, then any span chain, then
 * the target, the message and space-separated key=value fields. With the colour flag set, ANSI
 * codes are added around the level and nothing else changes the text.
 */
#include "desktop/shell/src/utils/logging/line_format.hpp"

#include <gtest/gtest.h>

namespace tarnwick_desktop::logging {
namespace {

using namespace std::chrono;
using tarnwick::log::Event;
using tarnwick::log::Level;
using tarnwick::log::SpanRecord;

// The 789 ns lie below the printed microseconds and are cut, not rounded, so every expected line
// reads .123456.
const system_clock::time_point kWhen = sys_days{2024y / June / 11} + 12h + 50min + 5s + 123456us + 789ns;

TEST(LineFormat, PlainLines) {
  struct Case {
    Event event;
    std::vector<SpanRecord> spans;
    std::string line;
  };
  // INFO and WARN get a leading space to fill five columns. Field values with spaces are not
  // quoted. Spans print as name{k=v}, or as the bare name when they have no fields, joined by ':'
  // before ": target". An empty message leaves only the fields after "t: ".
  const Case cases[] = {
      {{Level::Info, "tarnwick::procedure::runner", "f.cpp", 1, "Run finished", {}}, {},
       "2024-06-11T12:50:05.123456Z  INFO tarnwick::procedure::runner: Run finished\n"},
      {{Level::Error, "pal", "f.cpp", 1, "Ping failed", {{"error", "timed out"}, {"host", "a b"}}}, {},
       "2024-06-11T12:50:05.123456Z ERROR pal: Ping failed error=timed out host=a b\n"},
      {{Level::Warn, "t", "f", 1, "m", {}}, {{"cycle", {{"id", "7"}}}, {"probe", {}}},
       "2024-06-11T12:50:05.123456Z  WARN cycle{id=7}:probe: t: m\n"},
      {{Level::Trace, "t", "f", 1, "x", {}}, {}, "2024-06-11T12:50:05.123456Z TRACE t: x\n"},
      {{Level::Debug, "t", "f", 1, "", {{"k", "v"}}}, {}, "2024-06-11T12:50:05.123456Z DEBUG t: k=v\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(c.event, c.spans, kWhen, false), c.line);
}

TEST(LineFormat, ColourOnlyWhenAsked) {
  const Event e{Level::Error, "pal", "f.cpp", 1, "Ping failed", {{"error", "x"}}};
  // Code 31 turns the ERROR level red and 0 resets it. The span and its field are included so the
  // comparison below covers the span chain too.
  const std::string coloured = format_line(e, {{"s", {{"a", "1"}}}}, kWhen, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << coloured;
  EXPECT_EQ(format_line(e, {}, kWhen, false).find('\x1b'), std::string::npos);
  // Without the codes the coloured line reads as the plain one.
  std::string stripped;
  // Drops each run from ESC through the next 'm', which is the shape of every colour code used
  // here, and keeps all other characters.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, format_line(e, {{"s", {{"a", "1"}}}}, kWhen, false));
}

TEST(LineFormat, TimestampAtTheEdges) {
  // The epoch prints as all zeros with the six fractional digits kept. The last microsecond of a
  // year stays in that year and shows 999999.
  EXPECT_EQ(line_timestamp(sys_days{1970y / January / 1}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(line_timestamp(sys_days{2023y / December / 31} + 23h + 59min + 59s + 999999us),
            "2023-12-31T23:59:59.999999Z");
}

}  // namespace
}  // namespace tarnwick_desktop::logging
