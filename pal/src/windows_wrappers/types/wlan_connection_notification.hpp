// The data of the WLAN connection notifications (connection start and completion, disconnection)
// and the reason texts of scan failures, read from the bytes the WLAN facility delivers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace pal::windows_wrappers {

constexpr std::size_t kDot11SsidMaxLength = 32;

struct Dot11Ssid {
  std::uint32_t length = 0;  // as delivered; readers clamp it to the 32 bytes the record holds
  std::array<std::uint8_t, kDot11SsidMaxLength> bytes{};

  bool operator==(const Dot11Ssid&) const = default;
};

// The fixed part of the record that comes with a connection notification, little-endian:
// connection mode (4), profile name (256 UTF-16 units), SSID (4 + 32), BSS type (4), security
// enabled (4), reason code (4), flags (4); a variable profile XML follows, which we do not read.
struct WlanConnectionNotificationData {
  static constexpr std::size_t kSize = 568;

  std::uint32_t connection_mode = 0;
  std::array<char16_t, 256> profile_name{};
  Dot11Ssid dot11_ssid;
  std::uint32_t dot11_bss_type = 0;
  bool security_enabled = false;
  std::uint32_t wlan_reason_code = 0;
  std::uint32_t flags = 0;

  // Data shorter than the record is refused, never read past.
  static std::expected<WlanConnectionNotificationData, std::string> from_bytes(std::span<const std::uint8_t> data);
};

// The payload of the connection notifications.
struct AcmNotificationDataWrapper {
  WlanConnectionNotificationData field;
  bool operation_success = false;  // the reason code is 0

  static AcmNotificationDataWrapper from(WlanConnectionNotificationData data);
};

// The SSID's bytes in use (at most 32, whatever the length claims) as UTF-8, or nothing when
// they are not valid UTF-8. Taken unchanged: no trimming, no stop at a NUL byte.
std::expected<std::string, std::string> dot11_ssid_to_string(const Dot11Ssid& ssid);

// "<ssid>\nreason: <code>", with "Failed to parse ssid" for an SSID that is not UTF-8.
std::string display_text(const AcmNotificationDataWrapper& data);

// The reason text a scan failure carries, from the UTF-16 buffer the reason-code text was
// written into: the text up to its first NUL unit, or "Invalid UTF-16 string" when it holds a
// lone surrogate.
std::string scan_fail_reason_text(std::span<const char16_t> buffer);

}  // namespace pal::windows_wrappers
