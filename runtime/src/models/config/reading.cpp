/*
 * Implements the shared field readers and renderers for the configuration records. The scalar
 * readers wrap the deserializer's own calls. usize sorts a parsed number by its kind, and
 * optional_secret_text rewrites the message of a failed read. internally_tagged buffers every
 * member except the tag, so a variant is chosen only after the whole value is read; unit_variant
 * then checks what was buffered for variants that carry no data.
 */
#include "runtime/src/models/config/reading.hpp"

namespace tarnwick::reading {

json::Result<std::string> text(json::Deserializer& d) { return d.read_string(); }

json::Result<std::optional<std::string>> optional_text(json::Deserializer& d) {
  return json::read_optional<std::string>(d, [](json::Deserializer& e) { return e.read_string(); });
}

json::Result<bool> boolean(json::Deserializer& d) { return d.read_bool(); }

json::Result<std::optional<bool>> optional_boolean(json::Deserializer& d) {
  return json::read_optional<bool>(d, [](json::Deserializer& e) { return e.read_bool(); });
}

json::Result<std::uint64_t> usize(json::Deserializer& d) {
  constexpr std::string_view name = "usize";
  auto n = d.read_number(name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case json::Number::Kind::Unsigned:
      return n->u;
    // A negative integer has the right type but is out of range, so -1 given where a usize is
    // expected fails as an invalid value, not as an invalid type.
    case json::Number::Kind::Signed:
      return std::unexpected(d.fix_position(json::invalid_value(json::Unexpected::of_signed(n->i), name)));
    case json::Number::Kind::Float:
      break;
  }
  return std::unexpected(d.fix_position(json::invalid_type(json::Unexpected::of_float(n->f), name)));
}

json::Result<std::optional<std::uint64_t>> optional_usize(json::Deserializer& d) {
  return json::read_optional<std::uint64_t>(d, [](json::Deserializer& e) { return usize(e); });
}

namespace {

// "invalid type: integer `1234`, expected a string" becomes
// "invalid type: integer `<redacted>`, expected a string"; other messages carry no value.
json::Error withhold_found_value(json::Error e) {
  constexpr std::string_view prefix = "invalid type: ";
  constexpr std::string_view expected = ", expected ";
  if (!e.message.starts_with(prefix)) return e;
  const auto end = e.message.find(expected, prefix.size());
  const auto open = e.message.find('`', prefix.size());
  // If ", expected" or a backtick is missing, or the first backtick comes after ", expected", the
  // message is returned unchanged rather than cutting the wrong span.
  if (end == std::string::npos || open == std::string::npos || open > end) return e;
  // Everything from the first backtick up to ", expected" is replaced, closing backtick included,
  // by the mask in fresh backticks; the prefix and the expected part stay as they were.
  e.message = e.message.substr(0, open) + "`" + std::string(kSecretMask) + "`" + e.message.substr(end);
  return e;
}

}  // namespace

json::Result<std::optional<std::string>> optional_secret_text(json::Deserializer& d) {
  auto v = optional_text(d);
  // Only the error is rewritten; a text that reads successfully is returned untouched, so masking
  // it in logs is the renderer's job.
  if (!v) return std::unexpected(withhold_found_value(std::move(v.error())));
  return v;
}

json::Result<std::size_t> variant_identifier(json::Deserializer& d, std::span<const std::string_view> names,
                                             std::optional<std::size_t> catch_all) {
  auto s = d.read_string("variant identifier");
  if (!s) return std::unexpected(std::move(s.error()));
  // A known name gives its index and an unknown one falls back to catch_all. With catch_all set,
  // this reader fails only when the tag cannot be read as a text.
  auto index = json::variant_index(*s, names);
  if (index) return *index;
  if (catch_all) return *catch_all;
  return std::unexpected(d.fix_position(std::move(index.error())));
}

json::Status unit_variant(const json::Content& rest, std::string_view expecting) {
  auto d = json::content_deserializer(rest);
  return d->read_struct(
      expecting, json::Forms::ObjectOrArray,
      [](json::MapAccess& map) -> json::Status {
        for (;;) {
          auto key = map.next_key();
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) return {};
          auto skipped = map.skip_value();
          if (!skipped) return skipped;
        }
      },
      [](json::SeqAccess&) -> json::Status { return {}; });
}

json::Result<TaggedMembers> internally_tagged(json::Deserializer& d, std::string_view enum_name,
                                              std::string_view tag_key, std::span<const std::string_view> names,
                                              std::optional<std::size_t> catch_all) {
  std::optional<std::size_t> tag;
  json::Content rest;
  auto tag_value = [&](json::Deserializer& e) -> json::Status {
    auto t = variant_identifier(e, names, catch_all);
    if (!t) return std::unexpected(std::move(t.error()));
    tag = *t;
    return {};
  };
  auto visit_map = [&](json::MapAccess& map) -> json::Status {
    rest.kind = json::Content::Kind::Map;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (**key == tag_key) {
        // The tag is set only after a successful tag read, so a second tag key fails as a
        // duplicate field instead of replacing the first.
        if (tag) return std::unexpected(json::duplicate_field(tag_key));
        auto st = map.next_value(tag_value);
        if (!st) return st;
        continue;
      }
      // Every other member is buffered in key order as a string key with its raw content.
      // Duplicates are kept, and a later variant reader sees these members as an object.
      json::Content name;
      name.kind = json::Content::Kind::String;
      name.string = std::move(**key);
      auto st = map.next_value([&](json::Deserializer& e) -> json::Status {
        auto c = e.read_content();
        if (!c) return std::unexpected(std::move(c.error()));
        rest.map.emplace_back(std::move(name), std::move(*c));
        return {};
      });
      if (!st) return st;
    }
    if (!tag) return std::unexpected(json::missing_field(tag_key));
    return {};
  };
  auto visit_seq = [&](json::SeqAccess& seq) -> json::Status {
    rest.kind = json::Content::Kind::Seq;
    auto first = seq.next_element(tag_value);
    if (!first) return std::unexpected(std::move(first.error()));
    // In the array form the first element is the tag, so an empty array [] fails with the tag
    // reported as a missing field.
    if (!*first) return std::unexpected(json::missing_field(tag_key));
    for (;;) {
      auto more = seq.next_element([&](json::Deserializer& e) -> json::Status {
        auto c = e.read_content();
        if (!c) return std::unexpected(std::move(c.error()));
        rest.seq.push_back(std::move(*c));
        return {};
      });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  };
  auto st = d.read_struct("internally tagged enum " + std::string(enum_name), json::Forms::ObjectOrArray, visit_map,
                          visit_seq);
  if (!st) return std::unexpected(std::move(st.error()));
  // Both visitors fail unless the tag was set, so dereferencing it here holds on success.
  return TaggedMembers{*tag, std::move(rest)};
}

}  // namespace tarnwick::reading

namespace tarnwick::rendering {

std::string text(const std::string& s) { return debug::str(s); }

std::string optional_text(const std::optional<std::string>& s) {
  return debug::optional_str(s);
}

std::string optional_boolean(const std::optional<bool>& b) {
  return debug::option(b, [](bool x) { return debug::boolean(x); });
}

std::string optional_secret(const std::optional<std::string>& s) {
  // A present secret shows as the mask wrapped by debug::some, and an absent one as none; its text
  // is never read.
  return s ? debug::some(kSecretMask) : debug::none();
}

std::string text_list(const std::vector<std::string>& items) {
  return debug::list_of(items, [](const std::string& x) { return debug::str(x); });
}

}  // namespace tarnwick::rendering
