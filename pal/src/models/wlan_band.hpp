// The radio band and channel number of a Wi-Fi centre frequency.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/src/models/tarnwick_error.hpp"

namespace pal {

enum class WlanBand { Two, Five, Six };
// "Two", "Five", "Six": the names the diagnostics show.
std::string_view name(WlanBand band);
// "2.4", "5", "6": the band as people read it, and as the messages carry it.
std::string_view display(WlanBand band);

enum class FrequencyUnit { Hz, kHz, MHz, GHz };

// The band of a centre frequency given in any unit. The value is turned into whole hertz,
// saturating (negative or NaN is 0). A frequency in no band is logged at ERROR and fails with
// OsCommandProgramError "Unknown center frequency from Windows API: <hz>".
std::expected<WlanBand, tarnwick::TarnwickError> wlan_band_from_center_frequency(double value,
                                                                                 FrequencyUnit unit);

// The channel number of a centre frequency in hertz, or the failure text
// "Failed to map Wi-Fi centre frequency to channel: <hz>". Frequencies inside a band but below
// the base of its channel formula (which would wrap around) fail the same way.
std::expected<std::uint32_t, std::string> wlan_channel_from_center_frequency(std::uint64_t frequency_hz);

}  // namespace pal
