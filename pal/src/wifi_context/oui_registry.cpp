/*
 * Looks up an OUI's organisation by binary search in the built-in table.
 */
#include "pal/src/wifi_context/oui_registry.hpp"

#include <algorithm>

namespace pal::wlan {

std::optional<std::string_view> oui_organisation_name(std::array<std::uint8_t, 3> oui) {
  // The three bytes pack into one big-endian key: {0x12, 0x34, 0x56} becomes 0x123456.
  const std::uint32_t key = (std::uint32_t{oui[0]} << 16) | (std::uint32_t{oui[1]} << 8) | oui[2];
  const auto* begin = detail::kOuiEntries;
  const auto* end = detail::kOuiEntries + detail::kOuiEntryCount;
  // The search assumes the entries are sorted ascending by oui; the first entry not below the key
  // must then match it exactly.
  const auto* found =
      std::lower_bound(begin, end, key, [](const detail::OuiEntry& entry, std::uint32_t k) { return entry.oui < k; });
  if (found == end || found->oui != key) return std::nullopt;
  return std::string_view(found->name);
}

}  // namespace pal::wlan
