// The access point's own name, from the vendor-specific information elements of its beacons.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pal::wlan {

struct InformationElement {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const InformationElement&) const = default;
};

// The elements in input order. An element whose length runs past the end stops the split; the
// bytes from there on are ignored.
std::vector<InformationElement> split_information_elements(std::span<const std::uint8_t> bytes);

// The organisation registered for an OUI, or nothing.
using OuiLookup = std::function<std::optional<std::string_view>(std::array<std::uint8_t, 3>)>;

// The name the first vendor element of a known layout carries (it may be empty), as UTF-8 text of
// its bytes read as Latin-1; nothing when no element carries one. Never fails: a malformed or
// unknown element simply yields no name. Vendors are named by the built-in OUI registry.
std::optional<std::string> parse_information_elements(std::vector<std::uint8_t> bytes);
// The same with the vendor names from `lookup`.
std::optional<std::string> parse_information_elements(std::vector<std::uint8_t> bytes, const OuiLookup& lookup);

}  // namespace pal::wlan
