// Texts of the WLAN connection notifications and of scan-failure reasons, from delivered bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pal/src/windows_wrappers/types/wlan_connection_notification.hpp"

namespace pal::windows_wrappers {
namespace {

// Writes v little-endian into the four bytes starting at at; the vector must already hold at+4
// bytes.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The record as the WLAN facility lays it out, with a short profile XML tail.
std::vector<std::uint8_t> record_bytes(std::uint32_t ssid_length, const std::vector<std::uint8_t>& ssid,
                                       std::uint32_t reason) {
  // kSize plus four zero bytes: a record followed by a tail, which from_bytes must tolerate.
  std::vector<std::uint8_t> out(WlanConnectionNotificationData::kSize + 4, 0);
  // Offset 0 holds the connection mode, and offset 4 starts the UTF-16 profile name.
  put_u32(out, 0, 1);
  out[4] = 'L';  // profile name "L"
  // The SSID length sits at 516 and its bytes at 520, leaving 32 bytes before offset 552, so
  // callers pass at most 32 SSID bytes.
  put_u32(out, 516, ssid_length);
  std::copy(ssid.begin(), ssid.end(), out.begin() + 520);
  // The BSS type, security flag, reason code and flags follow at 552, 556, 560 and 564;
  // RecordFields reads each one back.
  put_u32(out, 552, 1);
  put_u32(out, 556, 1);
  put_u32(out, 560, reason);
  put_u32(out, 564, 7);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A parse failure records a test failure and yields an empty string, so the caller's text
// comparison fails too.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
  const auto record = WlanConnectionNotificationData::from_bytes(bytes);
  EXPECT_TRUE(record.has_value());
  return record ? display_text(AcmNotificationDataWrapper::from(*record)) : std::string();
}

TEST(WlanConnectionNotification, RecordFields) {
  const auto record = WlanConnectionNotificationData::from_bytes(record_bytes(3, bytes_of("Lab"), 0x12345678));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->connection_mode, 1u);
  EXPECT_EQ(record->profile_name[0], u'L');
  EXPECT_EQ(record->dot11_ssid.length, 3u);
  EXPECT_EQ(record->dot11_bss_type, 1u);
  EXPECT_TRUE(record->security_enabled);
  EXPECT_EQ(record->wlan_reason_code, 0x12345678u);
  EXPECT_EQ(record->flags, 7u);
  // Success is derived from the reason code: 0x12345678 is nonzero, so false, while a default
  // record with reason 0 gives true.
  EXPECT_FALSE(AcmNotificationDataWrapper::from(*record).operation_success);
  EXPECT_TRUE(AcmNotificationDataWrapper::from(WlanConnectionNotificationData{}).operation_success);
}

// Sizes 0, 520 (inside the SSID) and one byte short are all refused with the same message; exactly
// kSize bytes is accepted.
TEST(WlanConnectionNotification, ShortDataRefused) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{520}, WlanConnectionNotificationData::kSize - 1}) {
    const std::vector<std::uint8_t> data(size, 0xAB);
    const auto record = WlanConnectionNotificationData::from_bytes(data);
    ASSERT_FALSE(record.has_value()) << size;
    EXPECT_NE(record.error().find("shorter than its record"), std::string::npos);
  }
  EXPECT_TRUE(WlanConnectionNotificationData::from_bytes(
                  std::vector<std::uint8_t>(WlanConnectionNotificationData::kSize, 0))
                  .has_value());
}

TEST(WlanConnectionNotification, DisplayText) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Only the first 7 bytes are counted, so the trailing 0xFF is never decoded and cannot make the
  // SSID invalid.
  const std::vector<std::uint8_t> tail_ignored{'C', 'o', 'r', 'p', 'N', 'e', 't', 0xFF};
  const std::vector<std::uint8_t> thirty_two(32, 'a');
  // Appended, not concatenated: a temporary chain here trips GCC 12's false -Warray-bounds.
  std::string overlong_text(32, 'a');
  overlong_text.append("\nreason: 0");
  // The display form is the SSID, a newline, then "reason: " and the decimal code. Invalid UTF-8
  // becomes "Failed to parse ssid", length 0 gives an empty SSID whatever the bytes, and embedded
  // NULs are kept, which is why that expected string is built with an explicit length of 13.
  const Case cases[] = {
      {"plain", record_bytes(7, bytes_of("CorpNet"), 0), "CorpNet\nreason: 0"},
      {"invalid utf-8", record_bytes(3, {'a', 0xFF, 'b'}, 2), "Failed to parse ssid\nreason: 2"},
      {"empty ssid", record_bytes(0, bytes_of("ignored"), 5), "\nreason: 5"},
      {"largest reason code", record_bytes(3, bytes_of("Lab"), 4294967295u), "Lab\nreason: 4294967295"},
      {"bytes after the length ignored", record_bytes(7, tail_ignored, 1), "CorpNet\nreason: 1"},
      {"nul bytes kept", record_bytes(3, {'a', 0, 'b'}, 0), std::string("a\0b\nreason: 0", 13)},
      {"overlong length clamped to the record", record_bytes(0xFFFFFFFFu, thirty_two, 0),
       overlong_text},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.bytes), c.text) << c.what;
}

// Decoding stops at the first NUL unit; a buffer of only NULs gives an empty string, and a view
// without any NUL is decoded whole.
TEST(ScanFailReasonText, DecodesUpToFirstNul) {
  std::vector<char16_t> buffer(1024, u'\0');
  const std::u16string reason = u"The network is not available caf\u00e9 \U0001F4F6";
  std::copy(reason.begin(), reason.end(), buffer.begin());
  // reason.size() indexes the terminator, so the X lands one unit past it.
  buffer[reason.size() + 1] = u'X';  // left over after the terminator: not part of the text
  EXPECT_EQ(scan_fail_reason_text(buffer), "The network is not available caf\u00e9 \U0001F4F6");
  EXPECT_EQ(scan_fail_reason_text(std::vector<char16_t>(1024, u'\0')), "");
  EXPECT_EQ(scan_fail_reason_text(std::u16string_view(u"no terminator")), "no terminator");
}

// Any lone surrogate, whether a high one at the end, a low one first, or a high one before a
// non-surrogate, replaces the whole text with a fixed message rather than a partial decode.
TEST(ScanFailReasonText, LoneSurrogateReplaced) {
  const std::vector<std::u16string> bad = {
      {u'a', char16_t(0xD800)},
      {char16_t(0xDC00), u'b'},
      {char16_t(0xD83D), u'c'},
  };
  // Each case must yield only the fixed message, not a partly decoded prefix.
  for (const auto& units : bad) EXPECT_EQ(scan_fail_reason_text(units), "Invalid UTF-16 string");
  // A lone surrogate after the terminator is not part of the text.
  EXPECT_EQ(scan_fail_reason_text(std::u16string{u'o', u'k', u'\0', char16_t(0xD800)}), "ok");
}

}  // namespace
}  // namespace pal::windows_wrappers
