// The failures the device-information handlers report: each a single `UnknownError` with a text.
#pragma once

#include <string>

namespace pal {

struct SystemActivityError {
  std::string text;  // UnknownError's payload
  // "There was an unhandled error while trying to retrieve system activity: <text>"
  std::string display() const;
  std::string debug() const;  // UnknownError("<text>")
};

struct SystemInformationError {
  std::string text;
  // "There was an unhandled error while trying to retrieve system information: <text>"
  std::string display() const;
  std::string debug() const;
};

}  // namespace pal
