// Reading a document straight into a value tree under a cost bound: the same errors at the same
// positions as the buffered reader, the same tree for what fits, and a refusal judged while reading;
// and the cut text of a value, written no further than its cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::json {
namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

Result<Content> buffered(std::string_view text) {
  return from_str<Content>(text, [](Deserializer& d) { return d.read_content(); });
}

TEST(JsonValueRead, FailsAsTheBufferedReaderDoes) {
  const std::vector<std::string> invalid = {
      "",           "  ",        "nul",         "tru",           "[1,]",       "[1 2]",        "{\"a\" 1}",
      "{\"a\":1,}", "{1:2}",     "{\"a\":1 \"b\":2}", "[\"\\x\"]", "\"\\ud800\"", "\"\\udc00\"", "\"abc",
      "[1] x",      "01",        "-",           "1e",            "1e400",      "\"\x01\"",     "\"\xff\"",
      "[[[",        "{\"a\":[}",  std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& text : invalid) {
    auto want = buffered(text);
    ASSERT_FALSE(want) << text;
    auto got = read_value(text, kUnbounded);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want.error()) << text << ": " << want.error().to_string();
  }
  // A few texts as the logs show them.
  EXPECT_EQ(read_value("[1,]", kUnbounded).error().to_string(), "trailing comma at line 1 column 4");
  EXPECT_EQ(read_value("{\"a\":1} x", kUnbounded).error().to_string(), "trailing characters at line 1 column 9");
  EXPECT_EQ(read_value("not json", kUnbounded).error().to_string(), "expected ident at line 1 column 2");
}

TEST(JsonValueRead, BuildsTheTreeTheRecordsExpect) {
  auto v = read_value(R"({"b":1,"a":-1,"c":1.5,"a":2,"d":[-0,18446744073709551616,"\u00e9"],"e":{},"f":null})",
                      kUnbounded);
  ASSERT_TRUE(v) << v.error().to_string();
  // Names sorted, the last of a repeated name kept, number kinds as written.
  EXPECT_EQ(to_text(*v), R"({"a":2,"b":1,"c":1.5,"d":[-0.0,1.8446744073709552e19,"é"],"e":{},"f":null})");
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE(read_value("-3", kUnbounded)->is_number_integer());
  EXPECT_FALSE(read_value("-3", kUnbounded)->is_number_unsigned());
  EXPECT_TRUE((*v)["d"][0].is_number_float());
  EXPECT_TRUE((*v)["d"][1].is_number_float());
}

TEST(JsonValueRead, CostIsJudgedWhileReading) {
  struct Case {
    std::string text;
    std::size_t cost;  // the least bound that takes it
  };
  const std::string escaped_20 = [] {
    std::string s = "\"";
    for (int i = 0; i < 20; ++i) s += "\\u00e9";
    return s + "\"";
  }();
  const std::vector<Case> cases = {
      {"1", 0},
      {"{}", kObjectCost},
      {"[]", kArrayCost},
      // An array takes up to 4 slots at first and then doubles, or takes what the bound still
      // allows; while it grows it holds both storages.
      {"[1]", kArrayCost + kArraySlotCost},
      {"[1,2,3,4,5]", kArrayCost + 4 * kArraySlotCost + 5 * kArraySlotCost},
      {"[[],[]]", 3 * kArrayCost + 4 * kArraySlotCost},
      {"\"abc\"", kStringCost + 3},
      {"{\"ab\":\"cd\"}", kObjectCost + 2 + kMemberCost + kStringCost + 2},
      // A repeated name is charged again.
      {"{\"a\":1,\"a\":2}", kObjectCost + 2 * (1 + kMemberCost)},
      // A string is judged by its length as written (120 bytes) before it is read.
      {escaped_20, 120},
  };
  for (const auto& c : cases) {
    auto read = read_value(c.text, c.cost);
    EXPECT_TRUE(read) << c.text << " within " << c.cost;
    // What the tree holds once read is never more than what reading it was charged.
    if (read) {
      EXPECT_LE(tree_cost(*read), c.cost) << c.text;
    }
    if (c.cost == 0) continue;
    auto refused = read_value(c.text, c.cost - 1);
    ASSERT_FALSE(refused) << c.text << " within " << c.cost - 1;
    EXPECT_EQ(refused.error().message, "the data would cost more than " + std::to_string(c.cost - 1) + " bytes to read")
        << c.text;
    EXPECT_TRUE(refused.error().positioned()) << c.text;
  }
}

TEST(JsonValueRead, TreeCostCountsWhatTheTreeHolds) {
  struct Case {
    std::string text;
    std::size_t cost;
  };
  // Without arrays nothing is held twice while reading, so the tree costs just what was charged.
  const std::vector<Case> exact = {
      {"1", 0},
      {"\"abc\"", kStringCost + 3},
      {"{\"ab\":\"cd\"}", kObjectCost + 2 + kMemberCost + kStringCost + 2},
      {"{\"a\":{\"b\":null}}", 2 * kObjectCost + 2 * (kMemberCost + 1)},
  };
  for (const auto& c : exact) EXPECT_EQ(tree_cost(*read_value(c.text, kUnbounded)), c.cost) << c.text;
  // An array counts every slot it has room for, its spare ones too.
  Value items = Value::array();
  items.get_ref<Value::array_t&>().reserve(100);
  items.push_back("x");
  EXPECT_EQ(tree_cost(items), kArrayCost + 100 * kArraySlotCost + kStringCost + 1);
  // A string's own bytes are what a large one costs.
  EXPECT_EQ(tree_cost(Value{{"k", std::string(1 << 20, 'a')}}), kObjectCost + kMemberCost + 1 + kStringCost + (1u << 20));
}

TEST(JsonValueRead, StopsWhereTheBoundIsPassed) {
  // A million numbers under a bound of 64 KiB: refused long before the end of the text, and an
  // error later in the text is never reached.
  std::string text = "[";
  for (int i = 0; i < 1000000; ++i) text += "0,";
  text += "x]";
  auto refused = read_value(text, 64 * 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the data would cost more than 65536 bytes to read");
  EXPECT_LT(refused.error().column, 64u * 1024u / kArraySlotCost * 2u + 2u);
  // Unbounded, the same text fails at its syntax error.
  EXPECT_EQ(read_value(text, kUnbounded).error().message, "expected value");
}

TEST(JsonValueRead, ReleaseEmptiesATree) {
  auto v = read_value(R"({"a":[[1,{"b":[2,"x"]}],{}],"c":"d"})", kUnbounded);
  ASSERT_TRUE(v);
  release(*v);
  EXPECT_TRUE(v->is_null());
}

TEST(JsonValueCut, IsTheCutOfTheWholeText) {
  Value nested = Value::object();
  nested["list"] = Value::array({1, -2, 0.5, "two\nlines", Value::object({{"k", "\xc3\xa9\xc3\xa9\xc3\xa9"}})});
  nested["name\"quoted"] = std::string(40, 'n');
  nested["z"] = "\xf0\x9f\x98\x80\xf0\x9f\x98\x80";
  const std::vector<Value> values = {Value(nullptr), Value(7), Value(std::string(100, 'x')),
                                     Value("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"), nested};
  for (const auto& value : values) {
    const std::string whole = to_text(value);
    for (std::size_t max = 0; max <= whole.size() + 2; ++max) {
      EXPECT_EQ(to_text_cut(value, max), whole.size() <= max ? whole : utils::cut_text(whole, max))
          << whole << " at " << max;
    }
  }
}

TEST(JsonValueCut, LongTextsAreCutToTheirEcho) {
  Value big = Value::object();
  big["a"] = Value::array();
  for (int i = 0; i < 1000; ++i) big["a"].push_back(std::string(500, 'q'));
  big["b"] = std::string(8u * 1024u * 1024u, 's');
  const std::string cut = to_text_cut(big, utils::kDataBytesEchoed);
  EXPECT_EQ(cut, utils::cut_text(to_text(big), utils::kDataBytesEchoed));
  EXPECT_EQ(unexpected_of(big["b"], 10).describe(), "string \"ssssssssss [cut]\"");
  EXPECT_EQ(unexpected_of(Value("short"), 10).describe(), "string \"short\"");
}

}  // namespace
}  // namespace tarnwick::json
