// 128-bit UUIDs as the agent exchanges them in JSON: always written as 36 lower-case hyphenated
// characters, read from any of the four common text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"

namespace tarnwick {

// Why a text is no UUID. Each kind names its fault; `message` is the text shown to people.
struct UuidParseError {
  enum class Kind {
    Char,          // a character that is neither a hexadecimal digit nor a hyphen in its place
    SimpleLength,  // digits only, but not 32 of them
    GroupCount,    // not five hyphen-separated groups
    GroupLength,   // five groups, one of the wrong length
    InvalidUtf8,   // the bytes are no UTF-8 text
    Other,         // none of the above describes it
  };
  Kind kind = Kind::Other;
  char32_t character = 0;    // Char: the offending character
  std::size_t position = 0;  // Char: its 1-based byte position; GroupLength: where the group starts
  std::size_t length = 0;    // SimpleLength, GroupLength: the length found
  std::size_t count = 0;     // GroupCount: the number of groups found
  std::size_t group = 0;     // GroupLength: the 0-based group

  std::string message() const;
  bool operator==(const UuidParseError&) const = default;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal, the only form the agent writes.
  std::string to_string() const;

  // Accepts, in either letter case: 32 digits; the hyphenated 8-4-4-4-12 form; that form in braces;
  // that form after the lower-case prefix "urn:uuid:". No blanks anywhere.
  static std::expected<Uuid, UuidParseError> parse(std::string_view text);

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

namespace json {

// A UUID field: a JSON string in one of the forms above. Another kind of value fails with the
// invalid-type error expecting "a formatted UUID string"; a string in no form fails with
// "UUID parsing failed: " and the fault, at the position after the string.
tarnwick::json::Result<Uuid> read_uuid(tarnwick::json::Deserializer& d);

// Writes the UUID as a JSON string of its hyphenated lower-case form.
void write_uuid(tarnwick::json::Writer& w, const Uuid& uuid);

}  // namespace json
}  // namespace tarnwick
