/*
 * Uuid::parse reads 32 hex digits in either case, plain or in five hyphenated groups of
 * 8-4-4-4-12. The hyphenated form may be wrapped in braces or follow a lower-case urn:uuid:
 * prefix. to_string writes the lower-case hyphenated form. Each rejection carries a kind and a
 * message, and the JSON helpers read_uuid and write_uuid apply the same parsing and printing,
 * adding the reader's position to errors.
 */
#include "runtime/src/utils/uuid.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

constexpr std::string_view kLower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The sixteen bytes are the hex pairs of kLower, read left to right.
constexpr std::array<std::uint8_t, 16> kBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                                 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

TEST(Uuid, AcceptsEveryFormInEitherCase) {
  for (std::string_view text : {
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410B1426F9247BB680E5FE0C8",
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e55044-10B1-426f-9247-Bb680e5fE0c8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    auto uuid = Uuid::parse(text);
    // gtest builds the streamed message only when the assertion fails, so error() is only called
    // on a result that holds one.
    ASSERT_TRUE(uuid) << text << ": " << uuid.error().message();
    EXPECT_EQ(uuid->bytes, kBytes) << text;
    EXPECT_EQ(uuid->to_string(), kLower) << text;
  }
}

TEST(Uuid, WritesLowerCaseHyphenatedWithLeadingZeros) {
  Uuid u;
  // Each byte is written as two digits, so leading zeros are never dropped.
  u.bytes = {0x00, 0x01, 0x0a, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f};
  EXPECT_EQ(u.to_string(), "00010aff-0000-0000-0000-00000000000f");
}

TEST(Uuid, NamesEachFault) {
  const std::string chars = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F], found ";
  struct Case {
    std::string text;
    UuidParseError::Kind kind;
    std::string message;
  };
  // Positions count characters from 1, not bytes. The Z comes after the 9-character prefix and 35
  // more characters, at 45, and the two-byte é is one character at 33. The prefix is matched
  // case-sensitively, and an unmatched brace is an invalid character. Groups are counted by
  // hyphens, so a braced plain form is one group. Group indexes count from 0.
  const Case cases[] = {
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", UuidParseError::Kind::Char, chars + "`U` at 1"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", UuidParseError::Kind::Char, chars + "` ` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", UuidParseError::Kind::Char, chars + "` ` at 37"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", UuidParseError::Kind::Char, chars + "`g` at 36"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cZ", UuidParseError::Kind::Char, chars + "`Z` at 45"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", UuidParseError::Kind::Char, chars + "`{` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5f\xc3\xa9" "0c8", UuidParseError::Kind::Char, chars + "`\xc3\xa9` at 33"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", UuidParseError::Kind::GroupCount, "invalid group count: expected 5, found 1"},
      {"{}", UuidParseError::Kind::GroupCount, "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247", UuidParseError::Kind::GroupCount, "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", UuidParseError::Kind::GroupCount, "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", UuidParseError::Kind::GroupLength,
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-92470-bb680e5fe0c8", UuidParseError::Kind::GroupLength,
       "invalid group length in group 3: expected 4, found 5"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", UuidParseError::Kind::GroupLength,
       "invalid group length in group 4: expected 12, found 11"},
      // The last group's length is counted without the braces or the prefix.
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8a}", UuidParseError::Kind::GroupLength,
       "invalid group length in group 4: expected 12, found 13"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c", UuidParseError::Kind::GroupLength,
       "invalid group length in group 4: expected 12, found 11"},
      {"67e5504410b1426f9247bb680e5fe0c", UuidParseError::Kind::SimpleLength,
       "invalid length: expected length 32 for simple format, found 31"},
      {"", UuidParseError::Kind::SimpleLength, "invalid length: expected length 32 for simple format, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xff", UuidParseError::Kind::InvalidUtf8, "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    auto uuid = Uuid::parse(c.text);
    ASSERT_FALSE(uuid) << c.text;
    EXPECT_EQ(uuid.error().kind, c.kind) << c.text;
    EXPECT_EQ(uuid.error().message(), c.message) << c.text;
  }
}

TEST(Uuid, JsonFieldErrorsCarryThePositionAfterTheString) {
  namespace json = tarnwick::json;
  auto read = [](std::string_view text) {
    return json::from_str<Uuid>(text, [](json::Deserializer& d) { return json::read_uuid(d); });
  };
  auto ok = read("\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->to_string(), kLower);

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\n  \"67e5504-410b1-426f-9247-bb680e5fe0c8\"",
       "UUID parsing failed: invalid group length in group 0: expected 8, found 7 at line 2 column 40"},
      {"5", "invalid type: integer `5`, expected a formatted UUID string at line 1 column 1"},
      {"[103,229,80,68,16,177,66,111,146,71,187,104,14,95,224,200]",
       "invalid type: sequence, expected a formatted UUID string at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = read(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error);
  }

  // Writing gives the lower-case hyphenated form in quotes, whatever form was read.
  json::Writer w;
  write_uuid(w, *ok);
  EXPECT_EQ(w.str(), "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"");
}

}  // namespace
}  // namespace tarnwick
