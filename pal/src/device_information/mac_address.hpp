// A six-byte hardware (EUI-48) address, as interfaces and access points report it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pal {

struct MacAddress {
  std::array<std::uint8_t, 6> bytes{};

  // "0A:1B:2C:3D:4E:5F": upper-case digit pairs, leading zeros kept, joined by colons.
  std::string to_string() const;

  bool operator==(const MacAddress&) const = default;
};

// MacAddress { bytes: [10, 27, 44, 61, 78, 95] }
std::string debug_text(const MacAddress& mac);

}  // namespace pal
