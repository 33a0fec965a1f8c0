/*
 * cut_text returns a text of at most max bytes as it is. A longer text is cut at the last UTF-8
 * character boundary within max and gets the marker appended, so the marker lies beyond the bound.
 * fit_text makes room for the marker inside the bound, and utf8_prefix cuts without adding any
 * marker.
 */
#include "runtime/src/utils/text_cut.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::utils {
namespace {

TEST(TextCut, KeepsWholeTextsAndCutsLongerOnesOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";          // 2 bytes
  const std::string euro = "\xE2\x82\xAC";         // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";    // 4 bytes
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc [cut]"},
      {"abcd", 0, " [cut]"},
      // A cut that would fall inside a sequence keeps the whole sequences before it only.
      {"ab" + e_acute, 3, "ab [cut]"},
      {"a" + euro + "b", 3, "a [cut]"},
      {"a" + euro + "b", 4, "a" + euro + " [cut]"},
      {emoji + emoji, 7, emoji + " [cut]"},
      {emoji + emoji, 8, emoji + emoji},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_text(c.text, c.max), c.expected) << c.text << " / " << c.max;
  }
}

TEST(TextCut, APrefixOfALongTextIsNoLongerThanAsked) {
  const std::string text(1u << 20, 'x');
  // The text is all ASCII, so the cut falls exactly at the limit.
  EXPECT_EQ(cut_text(text, kWordBytesEchoed).size(), kWordBytesEchoed + kCutMarker.size());
  EXPECT_EQ(utf8_prefix(text, kDataBytesEchoed).size(), kDataBytesEchoed);
}

TEST(TextCut, FitKeepsTheMarkerWithinTheBound) {
  EXPECT_EQ(fit_text("abcdefgh", 8), "abcdefgh");
  // Nine bytes exceed 8, so 8 minus the 6-byte marker leaves 2 bytes of text.
  EXPECT_EQ(fit_text("abcdefghi", 8), "ab [cut]");
  EXPECT_EQ(fit_text(std::string(5000, 'y'), 4096).size(), 4096u);
}

}  // namespace
}  // namespace tarnwick::utils
