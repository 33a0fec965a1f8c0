// 16-byte UUIDs as the runtime uploads them: always written as 36 lower-case hyphenated characters.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::models {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal.
  std::string to_string() const;
  // Reads the simple (32 digits), hyphenated, braced and "urn:uuid:" forms in either letter case;
  // the error is the reason in words.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // A random (version 4) UUID from 16 random bytes.
  static Uuid v4_from_bytes(std::array<std::uint8_t, 16> random);

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

// Where fresh identifiers come from; tests pass a fixed sequence.
using UuidSource = std::function<Uuid()>;
// Version-4 UUIDs from the operating system's random source.
Uuid random_uuid_v4();

}  // namespace tarnwick::models
