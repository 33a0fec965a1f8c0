/*
 * Maps a log level to an error-reporting action through a table indexed by the level's value.
 */
#include "desktop/shell/src/utils/logging/error_report_filter.hpp"

#include <array>
#include <cstddef>

namespace tarnwick_desktop::logging {
namespace {

// Indexed by level: trace, debug, info, warn, error.
constexpr std::array<ErrorReportAction, 5> kEventActions = {
    ErrorReportAction::Ignore, ErrorReportAction::Ignore, ErrorReportAction::Breadcrumb,
    ErrorReportAction::Breadcrumb, ErrorReportAction::Report};

std::size_t index(tarnwick::log::Level level) { return static_cast<std::size_t>(level); }

}  // namespace

ErrorReportAction error_report_event_filter(tarnwick::log::Level level) {
  const auto i = index(level);
  // A value past the table's end is reported, as an error is.
  return i < kEventActions.size() ? kEventActions[i] : ErrorReportAction::Report;
}

// Index 2 is info in the table's order, so info, warn and error spans pass.
bool error_report_span_filter(tarnwick::log::Level level) { return index(level) >= 2; }

}  // namespace tarnwick_desktop::logging
