/*
 * Maps a Wi-Fi centre frequency to its band and its channel number through one table of inclusive
 * hertz ranges, which both lookups search.
 */
#include "pal/src/models/wlan_band.hpp"

#include <cmath>
#include <limits>

#include "runtime/src/utils/log.hpp"

namespace pal {
namespace {

constexpr std::string_view kChannelTarget = "pal::models::wlan::channel::windows";

struct BandRange {
  WlanBand band;
  std::uint64_t low;
  std::uint64_t high;
};

// The ranges do not overlap, so a frequency matches at most one band; anything from 5,896 to 5,924
// MHz lies between bands and matches none.
constexpr BandRange kBands[] = {
    {WlanBand::Two, 2'401'000'000, 2'495'000'000},
    {WlanBand::Five, 5'150'000'000, 5'895'000'000},
    {WlanBand::Six, 5'925'000'000, 7'125'000'000},
};

const BandRange* band_range_of(std::uint64_t hz) {
  for (const auto& range : kBands) {
    if (range.low <= hz && hz <= range.high) return &range;
  }
  return nullptr;
}

double unit_factor(FrequencyUnit unit) {
  switch (unit) {
    case FrequencyUnit::Hz: return 1.0;
    case FrequencyUnit::kHz: return 1e3;
    case FrequencyUnit::MHz: return 1e6;
    case FrequencyUnit::GHz: return 1e9;
  }
  return 1.0;
}

// Truncates toward zero, so 2,412,000,000.9 Hz becomes 2,412,000,000.
std::uint64_t saturating_hz(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable as a double; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string_view name(WlanBand band) {
  switch (band) {
    case WlanBand::Two: return "Two";
    case WlanBand::Five: return "Five";
    case WlanBand::Six: return "Six";
  }
  // Reached only for a value outside the enumeration.
  return "Two";
}

std::string_view display(WlanBand band) {
  switch (band) {
    case WlanBand::Two: return "2.4";
    case WlanBand::Five: return "5";
    case WlanBand::Six: return "6";
  }
  return "2.4";
}

std::expected<WlanBand, tarnwick::TarnwickError> wlan_band_from_center_frequency(double value,
                                                                                 FrequencyUnit unit) {
  // Example: 5,180 in MHz is 5.18e9 Hz, which lies in the Five range.
  const std::uint64_t hz = saturating_hz(value * unit_factor(unit));
  if (const BandRange* range = band_range_of(hz)) return range->band;
  // The log carries the whole-hertz value exactly as it was compared, after any saturation.
  tarnwick::log::error(kChannelTarget, "Unknown center frequency from Windows API",
                       {{"frequency_hz", std::to_string(hz)}});
  return std::unexpected(tarnwick::TarnwickError::os_command_program_error(
      "Unknown center frequency from Windows API: " + std::to_string(hz)));
}

std::expected<std::uint32_t, std::string> wlan_channel_from_center_frequency(std::uint64_t hz) {
  const auto refused = [hz] {
    return std::unexpected("Failed to map Wi-Fi centre frequency to channel: " + std::to_string(hz));
  };
  const BandRange* range = band_range_of(hz);
  if (range == nullptr) return refused();
  std::uint64_t base = 0;
  std::uint64_t first = 0;
  switch (range->band) {
    case WlanBand::Two:
      // Channel 14 sits 12 MHz above channel 13 rather than 5.
      if (2'482'000'000 <= hz && hz < 2'487'000'000) return 14u;
      base = 2'412'000'000;
      first = 1;
      break;
    case WlanBand::Five:
      base = 5'160'000'000;
      first = 32;
      break;
    case WlanBand::Six:
      base = 5'950'000'000;
      first = 0;
      break;
  }
  // Examples refused here are 2,405 MHz, 5,155 MHz and 5,930 MHz.
  if (hz < base) return refused();
  // Channels are 5 MHz apart from each band's base, and integer division drops any remainder.
  // Examples: 2,437 MHz gives 25/5+1 = 6, 5,180 MHz gives 20/5+32 = 36, and 5,955 MHz gives 5/5+0
  // = 1.
  return static_cast<std::uint32_t>((hz - base) / 5'000'000 + first);
}

}  // namespace pal
