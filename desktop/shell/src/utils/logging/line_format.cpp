/*
 * Builds one log line, with optional terminal escape codes: the timestamp, the padded level, each
 * enclosing span with its fields, the target, the message and the event's fields. Each part is
 * dimmed, bolded or coloured only when `colour` is set.
 */
#include "desktop/shell/src/utils/logging/line_format.hpp"

#include <fmt/format.h>

#include <array>

namespace tarnwick_desktop::logging {
namespace {

using tarnwick::log::Level;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Indexed by the level's numeric value, so this table and the one in `level_colour` must keep
// Level's order, TRACE at 0 through ERROR at 4.
std::string_view padded_level(Level level) {
  static constexpr std::array<std::string_view, 5> names = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  return names[static_cast<std::size_t>(level)];
}

std::string_view level_colour(Level level) {
  static constexpr std::array<std::string_view, 5> colours = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                              "\x1b[31m"};
  return colours[static_cast<std::size_t>(level)];
}

// Writes name=value pairs separated by one space; `first_sep` goes before the first pair only.
// With colour the name is italic and the equals sign dim, while the value stays plain.
void append_fields(std::string& out, const tarnwick::log::Fields& fields, bool colour, std::string_view first_sep) {
  std::string_view sep = first_sep;
  for (const auto& f : fields) {
    out += sep;
    sep = " ";
    if (colour) {
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, f.name, kReset, kDim, kReset, f.value);
    } else {
      out += f.name;
      out += '=';
      out += f.value;
    }
  }
}

}  // namespace

std::string line_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Truncated to whole microseconds first, so subseconds counts microseconds and prints as six
  // digits: 5.1234567 s past the minute gives 05.123456.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day ymd{day};
  const hh_mm_ss hms{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string format_line(const tarnwick::log::Event& event, const std::vector<tarnwick::log::SpanRecord>& spans,
                        std::chrono::system_clock::time_point when, bool colour) {
  std::string out;
  out.reserve(96 + event.message.size());
  if (colour) out += kDim;
  out += line_timestamp(when);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(event.level);
  out += padded_level(event.level);
  if (colour) out += kReset;
  out += ' ';
  for (const auto& span : spans) {
    if (colour) out += kBold;
    out += span.name;
    if (!span.fields.empty()) {
      // With colour the braces stay bold but the fields inside are reset, so only the span name
      // and its braces show bold.
      out += colour ? std::string("{") + std::string(kReset) : std::string("{");
      append_fields(out, span.fields, colour, "");
      out += colour ? std::string(kBold) + "}" : std::string("}");
    }
    if (colour) out += kReset;
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  if (colour) out += kDim;
  out += event.target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += event.message;
  // No leading space when the message is empty, since one already follows the target's colon,
  // giving "target: a=1".
  append_fields(out, event.fields, colour, event.message.empty() ? "" : " ");
  out += '\n';
  return out;
}

}  // namespace tarnwick_desktop::logging
