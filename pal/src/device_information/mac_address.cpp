/*
 * Renders a MacAddress as colon-separated hex for display and as a list of decimal bytes for
 * debugging.
 */
#include "pal/src/device_information/mac_address.hpp"

#include <vector>

#include "runtime/src/utils/debug_text.hpp"

namespace pal {

std::string MacAddress::to_string() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Six digit pairs and five colons make 17 characters.
  out.reserve(17);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(':');
    // The high nibble comes first, then the low one, so byte 0x0A becomes "0A" with its leading
    // zero kept.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string debug_text(const MacAddress& mac) {
  std::vector<std::string> bytes;
  for (auto b : mac.bytes) bytes.push_back(std::to_string(b));
  return tarnwick::debug::Struct("MacAddress").field("bytes", tarnwick::debug::list(bytes)).finish();
}

}  // namespace pal
