// The figures of the Wi-Fi context as the platform layer derives them, and the context's gRPC
// form.
#pragma once

#include <cstdint>
#include <string>

#include "pal/src/wifi_context/wifi_context.hpp"
#include "rpc/src/messages.hpp"

namespace pal::wifi_context {

// The signal level in dBm from a signal quality of 0 to 100: quality / 2 - 100, in 32-bit float
// arithmetic, the fraction dropped (55 gives -72).
std::int32_t signal_level_from_quality(std::uint32_t quality);

// A centre frequency in kHz as GHz with exactly two decimals, the binary value rounded to the
// nearest and an exact tie to the even digit (2437000 gives "2.44", 7125000 gives "7.12").
std::string frequency_text(std::uint32_t center_frequency_khz);

// The rate in Mbit/s as the shortest text that reads back as the same double, without exponent
// or a fraction for whole values ("866.7", "54").
std::string bit_rate_text(const BitRate& rate);
// The rate in bits per second.
double bits_per_second(const BitRate& rate);

tarnwick::WifiContext wifi_context_to_rpc(WiFiContext context);

}  // namespace pal::wifi_context
