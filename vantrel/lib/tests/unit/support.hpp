// Helpers the library's tests share: addresses from text, hex byte strings, and an independent
// check of Internet checksums.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/lib/src/vantrel_types.hpp"

namespace vantrel::testing {

inline IpAddress ip(const char* text) { return *vantrel::parse_ip(text); }

// "08 00 ab" -> {0x08, 0x00, 0xab}; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Whether the ones'-complement sum of all 16-bit words of `parts` (concatenated, odd end padded)
// is 0xFFFF, which is what a receiver checks: a checksum field filled right makes it so.
inline bool sums_to_all_ones(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  if (all.size() % 2) all.push_back(0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < all.size(); i += 2) {
    sum += static_cast<std::uint32_t>(all[i] << 8 | all[i + 1]);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum == 0xFFFF;
}

}  // namespace vantrel::testing
