// Small conversions the WLAN queries share: SSIDs, hardware addresses, UTF-16 texts, the text of
// a failed call and of a WLAN reason code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pal/src/device_information/mac_address.hpp"
#include "pal/src/windows_wrappers/platform_errors.hpp"
#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"
#include "pal/src/windows_wrappers/windows_api/wlan_notifications.hpp"

namespace pal::windows_utils {

using windows_wrappers::Dot11Ssid;

// The SSID's bytes in use (a length above 32 is clamped to the 32 bytes the record holds) as
// text, or SsidParsingError with the bytes as "[226, 40, 161]" when they are not UTF-8.
std::expected<std::string, PalError> dot11_ssid_to_string(const Dot11Ssid& ssid);
// The text's UTF-8 bytes, zero-padded; a text over 32 bytes is refused with
// "SSID of <n> bytes is longer than 32 bytes".
std::expected<Dot11Ssid, std::string> string_to_dot11_ssid(std::string_view text);
// "00:1A:2B:3C:4D:5E"
std::string mac_to_string(const MacAddress& mac);
// The units before the first NUL (all of them when there is none) decoded as UTF-16; nothing when
// they hold an unpaired surrogate.
std::optional<std::string> utf16_to_string(std::span<const char16_t> units);
// The buffer decoded as UTF-16 (unpaired surrogates become U+FFFD), cut at its first NUL.
std::string wide_to_string(std::span<const char16_t> units);
// "<context>, code: <code>, message: <the system's text for the code>"
std::string win32_error_text(std::uint32_t code, std::string_view context);
// The system's text for a result code, without trailing blanks or line breaks; empty when there
// is none.
std::string system_message(std::uint32_t code);
// The facility's text for a WLAN reason code, cut at its first NUL; empty when the facility has
// none; ReasonCodeConversion when it is not valid UTF-16.
std::expected<std::string, wlan::WlanNotificationParseError> wlan_reason_code_to_string(std::uint32_t reason_code);

}  // namespace pal::windows_utils
