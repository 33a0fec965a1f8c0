// The text form of one log event, shared by standard output and the log files:
//   2024-06-11T12:50:05.123456Z  INFO outer{k=v}:inner: tarnwick::procedure::runner: message a=1 b=x
// The time is UTC with microseconds; the level is right-aligned in five characters; the enclosing
// spans come outermost first; the line ends with a line feed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::logging {

std::string format_line(const tarnwick::log::Event& event, const std::vector<tarnwick::log::SpanRecord>& spans,
                        std::chrono::system_clock::time_point when, bool colour);

// "2024-06-11T12:50:05.123456Z"
std::string line_timestamp(std::chrono::system_clock::time_point when);

}  // namespace tarnwick_desktop::logging
