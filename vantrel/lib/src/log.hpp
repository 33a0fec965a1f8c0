// Log events of the library. The service drops every target outside its own, and many events here
// are per frame, so an event's message and fields are built only when some sink wants its target.
#pragma once

#include <source_location>
#include <string_view>
#include <utility>

#include "runtime/src/utils/log.hpp"

namespace vantrel::log {

using tarnwick::log::Field;
using tarnwick::log::Fields;
using tarnwick::log::Level;

// `fields` is called (and must return Fields) only when the event is wanted.
template <class MakeFields>
void event(Level level, std::string_view target, std::string_view message, MakeFields&& fields,
           std::source_location where = std::source_location::current()) {
  if (!tarnwick::log::enabled(level, target)) return;
  tarnwick::log::log(level, target, std::string(message), std::forward<MakeFields>(fields)(), where);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  if (!tarnwick::log::enabled(level, target)) return;
  tarnwick::log::log(level, target, std::string(message), {}, where);
}

template <class MakeFields>
void debug(std::string_view target, std::string_view message, MakeFields&& fields,
           std::source_location where = std::source_location::current()) {
  event(Level::Debug, target, message, std::forward<MakeFields>(fields), where);
}
inline void debug(std::string_view target, std::string_view message,
                  std::source_location where = std::source_location::current()) {
  event(Level::Debug, target, message, where);
}
template <class MakeFields>
void error(std::string_view target, std::string_view message, MakeFields&& fields,
           std::source_location where = std::source_location::current()) {
  event(Level::Error, target, message, std::forward<MakeFields>(fields), where);
}

}  // namespace vantrel::log
