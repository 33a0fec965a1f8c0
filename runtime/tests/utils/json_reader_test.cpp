// The strict reader against golden texts taken from the reference reader the backend uses
// (serde_json): every message and every position must match byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick::json {
namespace {

// expected compares a success and a failure in one string, so a table row can hold either outcome.
struct ReaderCase {
  std::string document;
  std::string expected;  // "OK <debug text>" or "ERR <error text>"
};

// Target record for the reader tables; enabled may be absent, and the other three fields are
// required.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::optional<bool> enabled;
  std::vector<std::string> tags;
};

// Field indices in the callback follow the order of fields. The false flag on "enabled" lets that
// member be missing, after which the field stays empty. The table shows that the record also reads
// from an array, where all four elements are required, even the optional one.
Result<Sample> read_sample(Deserializer& d) {
  static constexpr FieldSpec fields[] = {{"name"}, {"port"}, {"enabled", false}, {"tags"}};
  Sample s;
  auto st = read_record(d, "Sample", fields, [&](std::size_t i, Deserializer& v) -> Status {
    switch (i) {
      case 0: return store(s.name, v.read_string());
      // A value out of the u16 range fails as "invalid value", while a float or a string fails as
      // "invalid type", as the table rows show.
      case 1: return store(s.port, read_integer<std::uint16_t>(v));
      // null gives an empty optional; any other value goes to the inner reader.
      case 2: return store(s.enabled, read_optional<bool>(v, [](Deserializer& e) { return e.read_bool(); }));
      default: return store(s.tags, read_list<std::string>(v, [](Deserializer& e) { return e.read_string(); }));
    }
  });
  // The record's error is passed on unchanged, keeping its message and position.
  if (!st) return std::unexpected(st.error());
  return s;
}

// Builds the debug text that follows "OK " in the expected strings.
std::string render(const Sample& s) {
  return debug::Struct("Sample")
      .field("name", debug::str(s.name))
      .field("port", std::to_string(s.port))
      .field("enabled", debug::option(s.enabled, debug::boolean))
      .field("tags", debug::list_of(s.tags, [](const std::string& t) { return debug::str(t); }))
      .finish();
}

// Single-field record, used as an optional nested member of Holder.
struct One {
  std::int32_t id = 0;
};
// kBandWire and kBandNames are indexed by the index read_unit_enum returns, which is also cast
// straight to Band, so all three must list the variants in the same order.
enum class Band { Two, Five, Six };
constexpr std::string_view kBandWire[] = {"2.4", "5", "6"};
constexpr std::string_view kBandNames[] = {"Two", "Five", "Six"};

// Every member except band is optional and starts empty.
struct Holder {
  Band band = Band::Two;
  std::optional<One> one;
  std::optional<std::uint64_t> big;
  std::optional<double> f;
};

// The callback ignores the index because the record has only one field.
Result<One> read_one(Deserializer& d) {
  static constexpr FieldSpec fields[] = {{"id"}};
  One o;
  auto st = read_record(d, "One", fields, [&](std::size_t, Deserializer& v) { return store(o.id, read_integer<std::int32_t>(v)); });
  if (!st) return std::unexpected(st.error());
  return o;
}

// Reader for the enumeration, optional-record, u64 and f64 cases in kHolderCases.
Result<Holder> read_holder(Deserializer& d) {
  static constexpr FieldSpec fields[] = {{"band"}, {"one", false}, {"big", false}, {"f", false}};
  Holder h;
  auto st = read_record(d, "Holder", fields, [&](std::size_t i, Deserializer& v) -> Status {
    switch (i) {
      case 0: {
        // The variant may be a bare string ("5") or an object with one key whose value is null; a
        // number, null or an empty object is refused.
        auto b = v.read_unit_enum(kBandWire);
        if (!b) return std::unexpected(b.error());
        h.band = static_cast<Band>(*b);
        return {};
      }
      case 1: return store(h.one, read_optional<One>(v, read_one));
      // read_integer is passed as the inner reader directly, since its signature already fits.
      case 2: return store(h.big, read_optional<std::uint64_t>(v, read_integer<std::uint64_t>));
      // read_f64 also accepts integer text: "f":1 renders as Some(1.0).
      default: return store(h.f, read_optional<double>(v, read_f64));
    }
  });
  if (!st) return std::unexpected(st.error());
  return h;
}

// The band name is looked up by the enum's numeric value in kBandNames.
std::string render(const Holder& h) {
  return debug::Struct("Holder")
      .field("band", std::string(kBandNames[static_cast<int>(h.band)]))
      .field("one", debug::option(h.one, [](const One& o) {
               return debug::Struct("One").field("id", std::to_string(o.id)).finish();
             }))
      .field("big", debug::option(h.big, [](std::uint64_t v) { return std::to_string(v); }))
      .field("f", debug::option(h.f, debug::f64))
      .finish();
}

// Prefixes "OK " or "ERR " so that both outcomes compare as a single string against the table.
template <class T, class Read>
std::string outcome(const std::string& doc, Read read) {
  auto r = from_str<T>(doc, read);
  if (!r) return "ERR " + r.error().to_string();
  return "OK " + render(*r);
}

// A position is the 1-based line and the column of the last byte consumed, with column 0 before
// any byte. A duplicate key is reported at its closing quote: in {"name":"a","name":"b"} that is
// column 18, before the value is read. Unknown members are skipped, even 200 levels deep. Integers
// beyond the 64-bit range and -0 are treated as floating point.
const ReaderCase kSampleCases[] = {
    {"{\"name\":\"a\",\"port\":1,\"enabled\":null,\"tags\":[]}", "OK Sample { name: \"a\", port: 1, enabled: None, tags: [] }"},
    {"[\"a\",1,null,[]]", "OK Sample { name: \"a\", port: 1, enabled: None, tags: [] }"},
    {"[\"a\",1,null]", "ERR invalid length 3, expected struct Sample with 4 elements at line 1 column 12"},
    {"[\"a\",1,null,[],5]", "ERR trailing characters at line 1 column 16"},
    {"[\"a\",1,null,[],]", "ERR trailing comma at line 1 column 16"},
    {"{\"name\":\"a\",\"name\":\"b\"}", "ERR duplicate field `name` at line 1 column 18"},
    {"{\"name\":\"a\",\"port\":1,\"enabled\":null,\"enabled\":true,\"tags\":[]}", "ERR duplicate field `enabled` at line 1 column 45"},
    {"{\"Name\":\"a\",\"name\":\"a\",\"port\":1,\"tags\":[]}", "OK Sample { name: \"a\", port: 1, enabled: None, tags: [] }"},
    {"{}", "ERR missing field `name` at line 1 column 2"},
    {"{\"tags\":[],\"port\":1}", "ERR missing field `name` at line 1 column 20"},
    {"{\"name\":1}", "ERR invalid type: integer `1`, expected a string at line 1 column 9"},
    {"{\"name\":\"a\",\"port\":65535,\"tags\":[]}", "OK Sample { name: \"a\", port: 65535, enabled: None, tags: [] }"},
    {"{\"name\":\"a\",\"port\":65536,\"tags\":[]}", "ERR invalid value: integer `65536`, expected u16 at line 1 column 24"},
    {"{\"name\":\"a\",\"port\":-1,\"tags\":[]}", "ERR invalid value: integer `-1`, expected u16 at line 1 column 21"},
    {"{\"name\":\"a\",\"port\":80.0,\"tags\":[]}", "ERR invalid type: floating point `80`, expected u16 at line 1 column 23"},
    {"{\"name\":\"a\",\"port\":\"80\",\"tags\":[]}", "ERR invalid type: string \"80\", expected u16 at line 1 column 23"},
    {"{\"name\":\"a\",\"port\":1,\"enabled\":\"true\",\"tags\":[]}", "ERR invalid type: string \"true\", expected a boolean at line 1 column 37"},
    {"{\"name\":\"a\",\"port\":18446744073709551616,\"tags\":[]}", "ERR invalid type: floating point `18446744073709552000`, expected u16 at line 1 column 39"},
    {"\"x\"", "ERR invalid type: string \"x\", expected struct Sample at line 1 column 3"},
    {"null", "ERR invalid type: null, expected struct Sample at line 1 column 4"},
    {"", "ERR EOF while parsing a value at line 1 column 0"},
    {"   \n ", "ERR EOF while parsing a value at line 2 column 1"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[]} \n", "OK Sample { name: \"a\", port: 1, enabled: None, tags: [] }"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[]} {}", "ERR trailing characters at line 1 column 33"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[]}x", "ERR trailing characters at line 1 column 32"},
    {std::string("{\"x\":") + std::string(200, '[') + std::string(200, ']') + ",\"name\":\"a\",\"port\":1,\"tags\":[]}", "OK Sample { name: \"a\", port: 1, enabled: None, tags: [] }"},
    {"{\n  \"name\": \"a\",\n  \"port\": 1,\n  \"port\": 2\n}", "ERR duplicate field `port` at line 4 column 8"},
    {"{\"name\":\"a\\u0041\\n\",\"port\":1,\"tags\":[\"\\ud83d\\ude00\",\"\\/\"]}", "OK Sample { name: \"aA\\n\", port: 1, enabled: None, tags: [\"\xf0""\x9f""\x98""\x80""\", \"/\"] }"},
    {"{\"name\":\"a\\x\",\"port\":1}", "ERR invalid escape at line 1 column 12"},
    {"{\"name\":\"\\ud800\",\"port\":1}", "ERR unexpected end of hex escape at line 1 column 16"},
    {"{\"name\":\"\\ud800\\u0041\",\"port\":1}", "ERR lone leading surrogate in hex escape at line 1 column 21"},
    {"{\"name\":\"\\udc00\",\"port\":1}", "ERR lone leading surrogate in hex escape at line 1 column 15"},
    {"{\"name\" \"a\"}", "ERR expected `:` at line 1 column 9"},
    {"{\"name\":\"a\",}", "ERR trailing comma at line 1 column 13"},
    {"{\"name\":\"a\" \"port\":1}", "ERR expected `,` or `}` at line 1 column 13"},
    {"{1:2}", "ERR key must be a string at line 1 column 2"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[]", "ERR EOF while parsing an object at line 1 column 30"},
    {"{\"name\":\"a\",\"port\":01}", "ERR invalid number at line 1 column 21"},
    {"{\"name\":\"a\",\"port\":1.}", "ERR invalid number at line 1 column 22"},
    {"{\"name\":\"a\",\"port\":1e}", "ERR invalid number at line 1 column 22"},
    {"{\"name\":\"a\",\"port\":-}", "ERR invalid number at line 1 column 21"},
    {"{\"name\":\"a\",\"port\":1,\"enabled\":tru,\"tags\":[]}", "ERR expected ident at line 1 column 35"},
    {"{\"name\":\"a\x01""\"}", "ERR control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[1]}", "ERR invalid type: integer `1`, expected a string at line 1 column 30"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":{}}", "ERR invalid type: map, expected a sequence at line 1 column 28"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":null}", "ERR invalid type: null, expected a sequence at line 1 column 32"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[],\"x\":[1,2}", "ERR expected `,` or `]` at line 1 column 40"},
    {"{\"name\":\"a\",\"port\":1e400}", "ERR number out of range at line 1 column 24"},
    {"{\"name\":\"a\",\"port\":-0}", "ERR invalid type: floating point `-0`, expected u16 at line 1 column 21"},
    {"{\"name\":\"a\",\"port\":123456789012345678901234.5}", "ERR invalid type: floating point `123456789012345670000000`, expected u16 at line 1 column 45"},
    {"{\"name\":\"a\",\"port\":1.5e3}", "ERR invalid type: floating point `1500`, expected u16 at line 1 column 24"},
    {"{\"name\":\"\\u00e9\\u0301\",\"port\":\"\\\"q\\\"\\u0007\"}", "ERR invalid type: string \"\\\"q\\\"\\u{7}\", expected u16 at line 1 column 43"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[\"a\" \"b\"]}", "ERR expected `,` or `]` at line 1 column 34"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[\"a\",,\"b\"]}", "ERR expected value at line 1 column 34"},
    {"{\"name\":\"a\",\"port\":1,\"x\":{\"y\":1,}}", "ERR key must be a string at line 1 column 33"},
    {"{\"name\":\"a\",\"port\":1,\"x\":nul}", "ERR expected ident at line 1 column 29"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[],\"name\"", "ERR duplicate field `name` at line 1 column 37"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[]", "ERR EOF while parsing an object at line 1 column 30"},
    {"[\"a\",1,null,[] ", "ERR EOF while parsing a list at line 1 column 15"},
    {"{\"name\":\"a\",\"port\":1,\"tags\":[],}", "ERR trailing comma at line 1 column 32"},
    {"{\"name\":\"a\",\"port\":-9223372036854775809,\"tags\":[]}", "ERR invalid type: floating point `-9223372036854776000`, expected u16 at line 1 column 39"},
    {"{\"name\":\"a\",\"port\":0.000001,\"tags\":[]}", "ERR invalid type: floating point `0.000001`, expected u16 at line 1 column 27"},
    {"{\"name\":\"a\",\"port\":1e20,\"tags\":[]}", "ERR invalid type: floating point `100000000000000000000`, expected u16 at line 1 column 23"},
};
// An absent optional member reads as None. The range checks reach the exact limits: u64 max and
// i32 min are accepted, and i32 max plus one is refused.
const ReaderCase kHolderCases[] = {
    {"{\"band\":\"2.4\"}", "OK Holder { band: Two, one: None, big: None, f: None }"},
    {"{\"band\":{\"5\":null}}", "OK Holder { band: Five, one: None, big: None, f: None }"},
    {"{\"band\":{\"5\":1}}", "ERR invalid type: integer `1`, expected unit at line 1 column 14"},
    {"{\"band\":{\"5\":null,\"6\":null}}", "ERR expected value at line 1 column 17"},
    {"{\"band\":{\"5\":null}  ,\"one\":null}", "OK Holder { band: Five, one: None, big: None, f: None }"},
    {"{\"band\":5}", "ERR expected value at line 1 column 9"},
    {"{\"band\":\"7\"}", "ERR unknown variant `7`, expected one of `2.4`, `5`, `6` at line 1 column 11"},
    {"{\"band\":null}", "ERR expected value at line 1 column 9"},
    {"{\"band\":{}}", "ERR expected value at line 1 column 10"},
    {"{\"band\":{\"7\":null}}", "ERR unknown variant `7`, expected one of `2.4`, `5`, `6` at line 1 column 12"},
    {"{\"band\":\"5\",\"one\":{\"id\":\"x\"}}", "ERR invalid type: string \"x\", expected i32 at line 1 column 27"},
    {"{\"band\":\"5\",\"one\":[]}", "ERR invalid length 0, expected struct One with 1 element at line 1 column 20"},
    {"{\"band\":\"5\",\"one\":[1,2]}", "ERR trailing characters at line 1 column 22"},
    {"{\"band\":\"5\",\"big\":18446744073709551615}", "OK Holder { band: Five, one: None, big: Some(18446744073709551615), f: None }"},
    {"{\"band\":\"5\",\"f\":1}", "OK Holder { band: Five, one: None, big: None, f: Some(1.0) }"},
    {"{\"band\":\"5\",\"f\":-3}", "OK Holder { band: Five, one: None, big: None, f: Some(-3.0) }"},
    {"{\"band\":\"5\",\"one\":{\"id\":2147483648}}", "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 34"},
    {"{\"band\":\"5\",\"one\":{\"id\":-2147483648}}", "OK Holder { band: Five, one: Some(One { id: -2147483648 }), big: None, f: None }"},
    {"{\"band\":\"5\",\"one\":{}}", "ERR missing field `id` at line 1 column 20"},
    {"{\"band\":\"5\",\"one\":{\"id\":1,\"id\":2}}", "ERR duplicate field `id` at line 1 column 30"},
    {"{\"band\":\"5\",\"one\":{\"id\":1} }", "OK Holder { band: Five, one: Some(One { id: 1 }), big: None, f: None }"},
};

// Each failure is labelled with the document that produced it.
TEST(JsonReader, RecordsMatchReferenceTexts) {
  for (const auto& c : kSampleCases) EXPECT_EQ(outcome<Sample>(c.document, read_sample), c.expected) << c.document;
}

// Same comparison for the Holder table.
TEST(JsonReader, EnumerationsOptionalsAndNumbersMatchReferenceTexts) {
  for (const auto& c : kHolderCases) EXPECT_EQ(outcome<Holder>(c.document, read_holder), c.expected) << c.document;
}

// A value nested N levels: [[[...]]], read as lists of lists.
struct Nested {
  // A value that holds only more values of its own type, so reading it recurses once per bracket.
  std::vector<Nested> inner;
};
// Each level reads a list whose elements are read by this same function.
Result<Nested> read_nested(Deserializer& d) {
  Nested n;
  auto st = store(n.inner, read_list<Nested>(d, read_nested));
  if (!st) return std::unexpected(st.error());
  return n;
}

// nest(3) gives "[[[]]]".
std::string nest(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The budget allows 127 nested levels. At 128 the read stops at column 128, the 128th '[', and
// buffering into Content hits the same limit at the same position as typed reading.
TEST(JsonReader, NestingBudgetCountsWhatIsReadAndBuffered) {
  EXPECT_TRUE(from_str<Nested>(nest(127), read_nested).has_value());
  auto refused = from_str<Nested>(nest(128), read_nested);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");

  // read_content buffers any value generically, without a record reader.
  auto buffer = [](Deserializer& d) { return d.read_content(); };
  EXPECT_TRUE(from_str<Content>(nest(127), buffer).has_value());
  auto buffered = from_str<Content>(nest(128), buffer);
  ASSERT_FALSE(buffered.has_value());
  EXPECT_EQ(buffered.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// A member outside the field list is skipped without recursion, so 100,000 levels neither overflow
// the stack nor count against the nesting budget.
TEST(JsonReader, SkipsHostileNestingWithoutRecursion) {
  // Deep enough to overflow the stack of any recursive skipper, and far past the nesting budget.
  constexpr std::size_t depth = 100000;
  // Arrays and objects alternate: [{"k":[{"k":...}]}]
  std::string doc = "{\"skip\":";
  // Even i opens an array and odd i opens an object with key "k".
  for (std::size_t i = 0; i < depth; ++i) doc += (i % 2 == 0) ? "[" : "{\"k\":";
  doc += "0";
  // Counting i down closes the levels in the reverse order of opening, so each closer matches the
  // opener with the same i.
  for (std::size_t i = depth; i-- > 0;) doc += (i % 2 == 0) ? "]" : "}";
  doc += ",\"name\":\"a\",\"port\":7,\"tags\":[]}";
  auto r = from_str<Sample>(doc, read_sample);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Reaching port proves the reader resumed correctly after the skipped member.
  EXPECT_EQ(r->port, 7);

  // Unclosed arrays followed by a comma: the skipper must report the missing value, not run off
  // the end.
  std::string broken = "{\"skip\":" + std::string(depth, '[') + ",\"name\":\"a\"}";
  auto e = from_str<Sample>(broken, read_sample);
  ASSERT_FALSE(e.has_value());
  // Only the message is checked, not the position.
  EXPECT_EQ(e.error().message, "expected value");
}

// A keyed list keeps every pair in document order, including a repeated key, whereas a record
// refuses a duplicate.
TEST(JsonReader, KeyedListKeepsRepeatedKeysInDocumentOrder) {
  auto r = from_str<std::vector<std::pair<std::string, std::uint32_t>>>(
      R"({"b":1,"a":2,"b":3})", [](Deserializer& d) {
        return read_keyed_list<std::uint32_t>(d, read_integer<std::uint32_t>);
      });
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<std::string, std::uint32_t>> expected{{"b", 1}, {"a", 2}, {"b", 3}};
  EXPECT_EQ(*r, expected);

  // An array where a map is expected is refused with an invalid type error.
  auto wrong = from_str<std::vector<std::pair<std::string, std::uint32_t>>>(
      "[]", [](Deserializer& d) { return read_keyed_list<std::uint32_t>(d, read_integer<std::uint32_t>); });
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "invalid type: sequence, expected a map at line 1 column 0");
}

// A record that holds a member until the whole object is read, then reads it from the buffer:
// errors found in the buffer have no position of their own and take the position at which the
// enclosing object ended.
Result<Sample> read_wrapped(Deserializer& d) {
  // Filled only after the whole wrapper object has been read.
  Sample out;
  // ObjectOnly means the wrapper is read from an object form.
  auto st = d.read_struct(
      "struct Wrapper", Forms::ObjectOnly,
      [&](MapAccess& map) -> Status {
        // The payload is buffered here because its record is read only after the loop.
        std::optional<Content> held;
        for (;;) {
          // An empty optional key means the object has ended.
          auto key = map.next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          if (**key == "payload") {
            auto st2 = map.next_value([&](Deserializer& v) -> Status {
              auto c = v.read_content();
              if (!c) return std::unexpected(c.error());
              held = std::move(*c);
              return {};
            });
            if (!st2) return st2;
          } else {
            // Members other than payload are skipped unread.
            if (auto s = map.skip_value(); !s) return s;
          }
        }
        // A missing payload is reported with missing_field, giving the same message as a missing
        // record field.
        if (!held) return std::unexpected(missing_field("payload"));
        // Reads the buffered payload by the same rules as text. Errors from it take the position
        // at which the wrapper object ended.
        auto inner = content_deserializer(*held);
        return store(out, read_sample(*inner));
      },
      [](SeqAccess&) -> Status { return {}; });
  if (!st) return std::unexpected(st.error());
  return out;
}

// In the third row the wrapper ends at column 46 after "type", and the payload error is reported
// there, not at the member itself. Buffered arrays get their own messages: five elements give
// "expected 4 elements in sequence" rather than trailing characters.
TEST(JsonReader, BufferedValuesReadByTheSameRules) {
  const ReaderCase cases[] = {
      {R"({"payload":{"name":"a","port":2,"tags":["t"]}})", "OK Sample { name: \"a\", port: 2, enabled: None, tags: [\"t\"] }"},
      {R"({"payload":["a",2,true,[]]})", "OK Sample { name: \"a\", port: 2, enabled: Some(true), tags: [] }"},
      {R"({"payload":{"name":1}, "other": 5 ,"type":"S"})", "ERR invalid type: integer `1`, expected a string at line 1 column 46"},
      {R"({"payload":["a",2,null,[],9],"type":"S"})", "ERR invalid length 5, expected 4 elements in sequence at line 1 column 40"},
      {R"({"payload":["a",2],"type":"S"})", "ERR invalid length 2, expected struct Sample with 4 elements at line 1 column 30"},
      {R"({"payload":{"name":"a","name":"b"},"type":"S"})", "ERR duplicate field `name` at line 1 column 46"},
      {R"({"payload":"x","type":"S"})", "ERR invalid type: string \"x\", expected struct Sample at line 1 column 26"},
      {R"({"payload":{"name":"a","port":-0,"tags":[]},"type":"S"})", "ERR invalid type: floating point `-0`, expected u16 at line 1 column 55"},
      {R"({"payload":[[]],"type":"S"})", "ERR invalid type: sequence, expected a string at line 1 column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Sample>(c.document, read_wrapped), c.expected) << c.document;
}

// Errors from the buffer carry no position, so fix_position takes the outer deserializer's
// position, which is at the end of the document.
TEST(JsonReader, BufferedEnumerations) {
  auto band = [](const std::string& doc) -> std::string {
    auto r = from_str<std::size_t>(doc, [](Deserializer& d) -> Result<std::size_t> {
      auto c = d.read_content();
      if (!c) return std::unexpected(c.error());
      auto inner = content_deserializer(*c);
      auto v = inner->read_unit_enum(kBandWire);
      if (!v) return std::unexpected(d.fix_position(v.error()));
      return v;
    });
    return r ? std::string(kBandNames[*r]) : r.error().to_string();
  };
  EXPECT_EQ(band(R"("6")"), "Six");
  EXPECT_EQ(band(R"({"5":null})"), "Five");
  EXPECT_EQ(band(R"({"5":1})"), "invalid type: integer `1`, expected unit at line 1 column 7");
  // Buffered, a second key reports "map with a single key", where reading from text reported
  // "expected value".
  EXPECT_EQ(band(R"({"5":null,"6":null})"), "invalid value: map, expected map with a single key at line 1 column 19");
  EXPECT_EQ(band("5"), "invalid type: integer `5`, expected string or map at line 1 column 1");
  EXPECT_EQ(band(R"("7")"), "unknown variant `7`, expected one of `2.4`, `5`, `6` at line 1 column 3");
}

// The second option turns on refusal of unknown members. Matching is case-sensitive, so "Id" is
// unknown, reported at its closing quote, column 12.
TEST(JsonReader, RefusesUnknownFieldsWhereAsked) {
  static constexpr FieldSpec fields[] = {{"id"}};
  auto read = [](Deserializer& d) -> Result<One> {
    One o;
    auto st = read_record(
        d, "One", fields, [&](std::size_t, Deserializer& v) { return store(o.id, read_integer<std::int32_t>(v)); },
        RecordOptions{Forms::ObjectOrArray, true});
    if (!st) return std::unexpected(st.error());
    return o;
  };
  auto r = from_str<One>(R"({"id":1,"Id":2})", read);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unknown field `Id`, expected `id` at line 1 column 12");
}

// Bad UTF-8 in a string that is read is reported at the closing quote, column 12, after the whole
// string has been scanned.
TEST(JsonReader, InvalidUtf8InsideStringsIsRefused) {
  auto r = from_str<Sample>("{\"name\":\"a\xff\",\"port\":1,\"tags\":[]}", read_sample);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid unicode code point at line 1 column 12");
  // A skipped member is not examined.
  EXPECT_TRUE(from_str<Sample>("{\"x\":\"\xff\",\"name\":\"a\",\"port\":1,\"tags\":[]}", read_sample).has_value());
}

}  // namespace
}  // namespace tarnwick::json
