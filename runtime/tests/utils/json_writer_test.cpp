/*
 * Tests the JSON writer in three parts: the string quoting in quote, a chained Writer that places
 * commas and colons through nested objects and arrays, and the float text from format_f64 and
 * format_f32. Each Writer call returns the writer so calls chain, and the built text is read back
 * with str() or take(). Non-finite floats are expected to come out as null rather than as a
 * number.
 */
#include "runtime/src/utils/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick::json {
namespace {

TEST(JsonWriterString, EscapesOnlyWhatJsonRequires) {
  std::string all_ascii;
  for (int b = 0; b < 0x80; ++b) all_ascii.push_back(static_cast<char>(b));
  EXPECT_EQ(quote(all_ascii),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f !\\\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`"
            "abcdefghijklmnopqrstuvwxyz{|}~\x7f\"");
  // Non-ASCII stays UTF-8, line separators and the slash included.
  EXPECT_EQ(quote("\u00e9\u65e5\u672c\U0001f600\u2028/"), "\"\u00e9\u65e5\u672c\U0001f600\u2028/\"");
  EXPECT_EQ(quote(""), "\"\"");
  // The explicit length is needed because a plain char pointer would stop at the embedded NUL and
  // quote only "a".
  EXPECT_EQ(quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonWriterStructure, CommasColonsAndNesting) {
  Writer w;
  w.begin_object()
      .key("a")
      .begin_array()
      .u64(1)
      .begin_object()
      .key("b")
      .null()
      .key("c")
      .begin_array()
      .end_array()
      .end_object()
      .begin_object()
      .end_object()
      .end_array()
      .key("d")
      .string("x")
      .key("e")
      .i64(-5)
      .key("f")
      .f64(1.5)
      .key("g")
      .boolean(true)
      .end_object();
  // The expected text puts a comma before every sibling but the first, and never one right after a
  // key's colon.
  EXPECT_EQ(w.str(), R"({"a":[1,{"b":null,"c":[]},{}],"d":"x","e":-5,"f":1.5,"g":true})");
}

TEST(JsonWriterStructure, ScalarsRawValuesAndKeyEscapes) {
  Writer w;
  w.begin_array()
      .raw(R"({"pre":[1,2]})")
      .u64(std::numeric_limits<std::uint64_t>::max())
      .i64(std::numeric_limits<std::int64_t>::min())
      .boolean(false)
      .f64(std::numeric_limits<double>::quiet_NaN())
      .f32(-std::numeric_limits<float>::infinity())
      .begin_object()
      .key("k\"\n")
      .raw("[]")
      .key("r")
      .string("\t")
      .end_object()
      .end_array();
  // Raw text is inserted unchanged, both as an array item and as a key's value; NaN through f64
  // and negative infinity through f32 both become null.
  EXPECT_EQ(w.take(),
            R"([{"pre":[1,2]},18446744073709551615,-9223372036854775808,false,null,null,{"k\"\n":[],"r":"\t"}])");

  // A Writer may hold a single scalar at the top level, with no enclosing container.
  Writer top;
  top.string("only");
  EXPECT_EQ(top.str(), "\"only\"");
}

struct FloatCase {
  double value;
  const char* text;
};

// The shortest digits that read back as the same double: whole values up to 1e15 are written in
// decimal with ".0" added, 1e16 and above take an exponent; small values stay decimal down to 1e-5
// and switch to an exponent at 1e-6.
TEST(JsonWriterFloat, F64InRyuForm) {
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      // On an exact tie the even candidate is taken (the debug text takes the upper one).
      {1059438285926254.25, "1059438285926254.2"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// For floats the large-value switch comes sooner: 1e12 stays decimal but 1e13 takes an exponent,
// while 1e-6 is still decimal and 1e-7 is not; 0.1f prints as 0.1 because only float precision has
// to read back.
TEST(JsonWriterFloat, F32InRyuForm) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace tarnwick::json
