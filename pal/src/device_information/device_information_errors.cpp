/*
 * Formats the two device-information errors: display puts a fixed sentence naming what was being
 * retrieved in front of the text, and debug renders both as an UnknownError tuple holding the
 * text.
 */
#include "pal/src/device_information/device_information_errors.hpp"

#include "runtime/src/utils/debug_text.hpp"

namespace pal {

std::string SystemActivityError::display() const {
  return "There was an unhandled error while trying to retrieve system activity: " + text;
}
std::string SystemActivityError::debug() const { return tarnwick::debug::tuple("UnknownError", {tarnwick::debug::str(text)}); }

std::string SystemInformationError::display() const {
  return "There was an unhandled error while trying to retrieve system information: " + text;
}
std::string SystemInformationError::debug() const {
  return tarnwick::debug::tuple("UnknownError", {tarnwick::debug::str(text)});
}

}  // namespace pal
