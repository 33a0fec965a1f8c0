// The organisation names of IEEE OUI assignments, from the registry built into the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pal::wlan {

// The organisation registered for the OUI whose three bytes are given (the hardware address
// OUI:00:00:00), exactly as the registry writes it; nothing for an unassigned OUI.
std::optional<std::string_view> oui_organisation_name(std::array<std::uint8_t, 3> oui);

namespace detail {
// The table is generated at build time from the registry files; entries sorted by OUI.
struct OuiEntry {
  std::uint32_t oui;
  const char* name;
};
extern const OuiEntry kOuiEntries[];
extern const std::size_t kOuiEntryCount;
}  // namespace detail

}  // namespace pal::wlan
