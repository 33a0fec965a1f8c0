/*
 * Converts between platform records and text for the WLAN layer: SSID byte records to and from
 * UTF-8, NUL-terminated UTF-16 buffers to UTF-8, and Win32 or HRESULT codes to a fixed message
 * table. One helper does all UTF-16 decoding, and its `replace` flag separates the lenient
 * wide_to_string from the strict utf16_to_string. wlan_reason_code_to_string sends a zero-filled
 * buffer through the strict path. win32_error_text turns a Win32 code into its HRESULT form, and
 * system_message undoes that before searching the table, so both shapes of a code find the same
 * entry.
 */
#include "pal/src/windows_wrappers/windows_utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "pal/src/windows_wrappers/windows_api/api_client.hpp"
#include "runtime/src/utils/text_encoding.hpp"

namespace pal::windows_utils {
namespace {

// The units before the first NUL, decoded; nothing when they hold an unpaired surrogate, unless
// `replace` asks for U+FFFD in its place.
std::optional<std::string> decode_utf16_units(std::span<const char16_t> units, bool replace) {
  // Units past the first NUL are ignored; with no NUL, end is the span's end and every unit is
  // decoded.
  const auto end = std::find(units.begin(), units.end(), u'\0');
  std::string text;
  for (auto it = units.begin(); it != end; ++it) {
    const char16_t unit = *it;
    // A high surrogate counts as paired only when the next unit before the end is a low one; for
    // example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && it + 1 != end && *(it + 1) >= 0xDC00 && *(it + 1) <= 0xDFFF) {
      tarnwick::text_encoding::append_utf8(text, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (*(it + 1) - 0xDC00));
      // Skips the low surrogate that was just consumed, so it is not decoded again as a lone unit.
      ++it;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone low surrogate lands here, and so does a high one that is last or is followed by a
      // non-low unit.
      if (!replace) return std::nullopt;
      tarnwick::text_encoding::append_utf8(text, 0xFFFD);
    } else {
      tarnwick::text_encoding::append_utf8(text, unit);
    }
  }
  return text;
}

// The texts of the result codes this layer's facilities give; other codes have none.
struct SystemMessageEntry {
  std::uint32_t code;
  const char* text;
};
// Searched linearly; a code that is not listed gives an empty message rather than an error.
constexpr std::array<SystemMessageEntry, 11> kSystemMessages = {{
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {170, "The requested resource is in use."},
    {1062, "The service has not been started."},
    {1168, "Element not found."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
}};

// A Win32 code as the HRESULT the message lookup takes.
std::uint32_t hresult_from_win32(std::uint32_t code) {
  // Zero passes unchanged, and so does any code with the top bit set (already shaped like an
  // HRESULT), so 0 still finds "The operation completed successfully."
  if (static_cast<std::int32_t>(code) <= 0) return code;
  // Keeps the low 16 bits and sets the failure bit with facility 7, so for example 5 becomes
  // 0x80070005.
  return (code & 0xFFFF) | 0x80070000u;
}

}  // namespace

std::expected<std::string, PalError> dot11_ssid_to_string(const Dot11Ssid& ssid) {
  auto text = windows_wrappers::dot11_ssid_to_string(ssid);
  if (text) return *text;
  // The listed bytes are clamped to the record's capacity, so an oversized length cannot read past
  // the byte array.
  const std::size_t length = std::min<std::size_t>(ssid.length, windows_wrappers::kDot11SsidMaxLength);
  std::string list = "[";
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(ssid.bytes[i]);
  }
  list += "]";
  // Reached only when the wrapper could not decode the bytes; the error carries them in a form
  // such as "[226, 40, 161]".
  return std::unexpected(PalError::ssid_parsing_error(std::move(list)));
}

std::expected<Dot11Ssid, std::string> string_to_dot11_ssid(std::string_view text) {
  // The bound applies to the UTF-8 byte count, not to the character count.
  if (text.size() > windows_wrappers::kDot11SsidMaxLength) {
    return std::unexpected(fmt::format("SSID of {} bytes is longer than 32 bytes", text.size()));
  }
  Dot11Ssid ssid;
  ssid.length = static_cast<std::uint32_t>(text.size());
  std::copy(text.begin(), text.end(), ssid.bytes.begin());
  return ssid;
}

std::string mac_to_string(const MacAddress& mac) { return mac.to_string(); }

// Dereferencing is sound because the helper never returns nullopt when replace is set.
std::string wide_to_string(std::span<const char16_t> units) { return *decode_utf16_units(units, true); }

std::optional<std::string> utf16_to_string(std::span<const char16_t> units) { return decode_utf16_units(units, false); }

std::string system_message(std::uint32_t code) {
  // Strips the 0x8007 prefix, so both 5 and 0x80070005 match the entry for 5; other HRESULTs are
  // searched as they are.
  const std::uint32_t win32 = (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFF) : code;
  for (const auto& entry : kSystemMessages) {
    if (entry.code == win32) return entry.text;
  }
  return {};
}

std::string win32_error_text(std::uint32_t code, std::string_view context) {
  return fmt::format("{}, code: {}, message: {}", context, code, system_message(hresult_from_win32(code)));
}

std::expected<std::string, wlan::WlanNotificationParseError> wlan_reason_code_to_string(std::uint32_t reason_code) {
  // Zero-filled so that, when no client exists or the call writes nothing, decoding stops at the
  // first unit and gives an empty string.
  std::array<char16_t, windows_wrappers::kReasonTextUnits> buffer{};
  // The call's own result is discarded; only what ends up in the buffer decides the outcome.
  if (const WindowsApiClient* client = WindowsApiClient::try_get()) {
    (void)client->api().reason_code_to_string(reason_code, buffer);
  }
  auto text = utf16_to_string(buffer);
  // Only an unpaired surrogate in the buffer fails here.
  if (!text) {
    wlan::WlanNotificationParseError error;
    error.kind = wlan::WlanNotificationParseError::Kind::ReasonCodeConversion;
    error.raw = reason_code;
    return std::unexpected(error);
  }
  return *text;
}

}  // namespace pal::windows_utils
