// Reads one document with the reader of a named configuration record and reports the outcome in
// one line: "OK " and the record's debug text, or "ERR " and the error's text with its position.
// The record tables of the tests compare these lines.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::testing {

std::string read_outcome(std::string_view record, std::string_view document);

struct ReadingCase {
  const char* record;
  const char* document;
  const char* expected;
};

}  // namespace tarnwick::testing
