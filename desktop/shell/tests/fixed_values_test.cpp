// Front-end event names, the error-report level filters and the vault location.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/src/utils/front_end_messenger/front_end_message_type.hpp"
#include "desktop/shell/src/utils/logging/error_report_filter.hpp"

namespace tarnwick_desktop {
namespace {

// Each value 0 through 6 is cast from its integer, so the expected text is tied to the
// enumerator's number as well as its name.
TEST(FrontEndMessageType, EventNames) {
  const std::pair<int, std::string_view> names[] = {
      {0, "runtime_error"}, {1, "runtime_error_resolved"}, {2, "warning"},           {3, "warning_resolved"},
      {4, "configured"},    {5, "device_information"},     {6, "device_statistics"},
  };
  for (const auto& [value, text] : names) {
    EXPECT_EQ(to_string(static_cast<FrontEndMessageType>(value)), text);
  }
}

// Trace and Debug are ignored, Info and Warn become breadcrumbs, and only Error makes a report.
// The span filter keeps spans from Info upward.
TEST(ErrorReportFilters, ByLevelAlone) {
  using tarnwick::log::Level;
  using logging::ErrorReportAction;
  struct Case {
    Level level;
    ErrorReportAction event;
    bool span;
  };
  const Case cases[] = {
      {Level::Trace, ErrorReportAction::Ignore, false},     {Level::Debug, ErrorReportAction::Ignore, false},
      {Level::Info, ErrorReportAction::Breadcrumb, true},   {Level::Warn, ErrorReportAction::Breadcrumb, true},
      {Level::Error, ErrorReportAction::Report, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::error_report_event_filter(c.level), c.event);
    EXPECT_EQ(logging::error_report_span_filter(c.level), c.span);
    // Target, message and fields play no part.
    tarnwick::log::Event event{c.level, "tarnwick::anything", "f.cpp", 1, "boom", {{"error", "x"}}};
    // The overload taking a whole event must give the same action as the level-only overload for
    // each case.
    EXPECT_EQ(logging::error_report_event_filter(event), c.event);
  }
}

}  // namespace
}  // namespace tarnwick_desktop
