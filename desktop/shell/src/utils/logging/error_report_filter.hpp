// Which log events and spans reach the error-reporting service, decided by level alone.
#pragma once

#include <cstdint>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::logging {

// Flags; no level asks for both.
enum class ErrorReportAction : std::uint8_t {
  Ignore = 0,
  Breadcrumb = 1,  // a trail entry shown with later reports
  Report = 2,      // an error report of its own
};

// trace, debug: ignored; info, warn: breadcrumb; error: report.
ErrorReportAction error_report_event_filter(tarnwick::log::Level level);
inline ErrorReportAction error_report_event_filter(const tarnwick::log::Event& event) {
  return error_report_event_filter(event.level);
}

// Spans at info and above are followed by the reporting client's tracing.
bool error_report_span_filter(tarnwick::log::Level level);

}  // namespace tarnwick_desktop::logging
