/*
 * Decodes the WLAN connection-notification record from raw little-endian bytes at fixed offsets,
 * then turns its parts into text. The SSID bytes are checked as UTF-8, a status line carries the
 * reason code, and a NUL-terminated UTF-16 scan failure reason is converted to UTF-8.
 */
#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"

#include <algorithm>
#include <string_view>

#include "runtime/src/utils/text_encoding.hpp"

namespace pal::windows_wrappers {
namespace {

// Little-endian: bytes 01 02 00 00 at offset at give 0x0201, which is 513.
std::uint32_t read_u32(std::span<const std::uint8_t> data, std::size_t at) {
  return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) | (std::uint32_t{data[at + 2]} << 16) |
         (std::uint32_t{data[at + 3]} << 24);
}

}  // namespace

std::expected<WlanConnectionNotificationData, std::string> WlanConnectionNotificationData::from_bytes(
    std::span<const std::uint8_t> data) {
  // Shorter input is rejected before any read; longer input is accepted and its extra bytes are
  // ignored.
  if (data.size() < kSize) {
    return std::unexpected("Connection notification data of " + std::to_string(data.size()) +
                           " bytes is shorter than its record of " + std::to_string(kSize) + " bytes");
  }
  WlanConnectionNotificationData record;
  record.connection_mode = read_u32(data, 0);
  for (std::size_t i = 0; i < record.profile_name.size(); ++i) {
    record.profile_name[i] = static_cast<char16_t>(data[4 + 2 * i] | (data[5 + 2 * i] << 8));
  }
  record.dot11_ssid.length = read_u32(data, 516);
  // All SSID bytes are copied whatever the length field says; the length is applied only when
  // converting to text.
  std::copy_n(data.begin() + 520, kDot11SsidMaxLength, record.dot11_ssid.bytes.begin());
  record.dot11_bss_type = read_u32(data, 552);
  record.security_enabled = read_u32(data, 556) != 0;
  record.wlan_reason_code = read_u32(data, 560);
  record.flags = read_u32(data, 564);
  return record;
}

AcmNotificationDataWrapper AcmNotificationDataWrapper::from(WlanConnectionNotificationData data) {
  // Any non-zero reason code marks the connection as failed.
  const bool success = data.wlan_reason_code == 0;
  return {std::move(data), success};
}

std::expected<std::string, std::string> dot11_ssid_to_string(const Dot11Ssid& ssid) {
  // A length beyond the array is clamped: a claimed 40 reads only kDot11SsidMaxLength bytes.
  const std::size_t length = std::min<std::size_t>(ssid.length, kDot11SsidMaxLength);
  std::string bytes(reinterpret_cast<const char*>(ssid.bytes.data()), length);
  if (!tarnwick::text_encoding::is_valid_utf8(bytes)) return std::unexpected("invalid utf-8 sequence");
  return bytes;
}

std::string display_text(const AcmNotificationDataWrapper& data) {
  const auto ssid = dot11_ssid_to_string(data.field.dot11_ssid);
  // Yields, for example, "HomeNet\nreason: 0"; an invalid SSID becomes the fixed placeholder
  // instead of failing the call.
  return (ssid ? *ssid : std::string("Failed to parse ssid")) + "\nreason: " +
         std::to_string(data.field.wlan_reason_code);
}

std::string scan_fail_reason_text(std::span<const char16_t> buffer) {
  // Stops at the first NUL, or at the end of the buffer if there is none.
  const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
  std::string text;
  for (auto it = buffer.begin(); it != end; ++it) {
    const char16_t unit = *it;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const auto next = it + 1;
      if (next == end || *next < 0xDC00 || *next > 0xDFFF) return "Invalid UTF-16 string";
      // Example: D83D DE00 decodes to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and it then skips
      // the low unit it consumed.
      tarnwick::text_encoding::append_utf8(text, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (*next - 0xDC00));
      it = next;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return "Invalid UTF-16 string";
    } else {
      tarnwick::text_encoding::append_utf8(text, unit);
    }
  }
  return text;
}

}  // namespace pal::windows_wrappers
