// Field readers and rendering pieces shared by the configuration records.
//
// The records are read with the strict pull reader; these helpers only name the value kinds that
// the records hold (texts, switches, integers of a given width, secrets) so that each record's
// reader is a table of keys and one line per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/json_reader.hpp"

namespace tarnwick {

// An ordered list of (name, record) entries read from a JSON object; repeated names are kept.
template <class T>
using KeyedList = std::vector<std::pair<std::string, T>>;

// What a debug text shows in place of a secret value.
inline constexpr std::string_view kSecretMask = "<redacted>";

namespace reading {

json::Result<std::string> text(json::Deserializer& d);
json::Result<std::optional<std::string>> optional_text(json::Deserializer& d);
json::Result<bool> boolean(json::Deserializer& d);
json::Result<std::optional<bool>> optional_boolean(json::Deserializer& d);

template <class T>
json::Result<std::optional<T>> optional_integer(json::Deserializer& d) {
  return json::read_optional<T>(d, [](json::Deserializer& e) { return json::read_integer<T>(e); });
}

// An unsigned machine word: the 64-bit range, under the type name "usize".
json::Result<std::uint64_t> usize(json::Deserializer& d);
json::Result<std::optional<std::uint64_t>> optional_usize(json::Deserializer& d);

// An optional text that holds a credential. A value of the wrong kind fails as usual, but the
// message names only the kind of what was found: a number or switch given where a secret belongs
// is most likely the secret itself, and reading errors end up in logs.
json::Result<std::optional<std::string>> optional_secret_text(json::Deserializer& d);

// A tag text read as a variant identifier (the array form of the tagged unions, and the tag member
// of the internally tagged ones). Returns the index of the matching name; an unknown text fails
// with the unknown-variant error unless `catch_all` names the index it stands for.
json::Result<std::size_t> variant_identifier(json::Deserializer& d, std::span<const std::string_view> names,
                                             std::optional<std::size_t> catch_all = std::nullopt);

// An enumeration that carries its tag inside the object ("restriction_type", "type"): the tag is
// read with `names`/`catch_all` as by variant_identifier, every other member is buffered for the
// variant to read (the array form: tag first, then positional members).
struct TaggedMembers {
  std::size_t tag = 0;
  json::Content rest;  // a Map in the object form, a Seq in the array form
};
json::Result<TaggedMembers> internally_tagged(json::Deserializer& d, std::string_view enum_name,
                                              std::string_view tag_key, std::span<const std::string_view> names,
                                              std::optional<std::size_t> catch_all = std::nullopt);

// The buffered members of a variant without data: object members are ignored, any positional
// member is one too many. Errors have no position; the enclosing value gives them one.
json::Status unit_variant(const json::Content& rest, std::string_view expecting);

// Reads a record of type T with json::read_record; `field(out, index, d)` reads one field.
template <class T, class F>
json::Result<T> record(json::Deserializer& d, std::string_view name, std::span<const json::FieldSpec> fields,
                       F&& field, json::RecordOptions options = {}) {
  T out{};
  auto st = json::read_record(
      d, name, fields, [&](std::size_t index, json::Deserializer& value) { return field(out, index, value); },
      options);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Reads a record through its static `read`.
template <class T>
json::Result<T> read_as(json::Deserializer& d) {
  return T::read(d);
}
template <class T>
json::Result<std::optional<T>> optional_of(json::Deserializer& d) {
  return json::read_optional<T>(d, [](json::Deserializer& e) { return T::read(e); });
}
template <class T>
json::Result<std::vector<T>> list_of(json::Deserializer& d) {
  return json::read_list<T>(d, [](json::Deserializer& e) { return T::read(e); });
}
template <class T>
json::Result<KeyedList<T>> keyed_list_of(json::Deserializer& d) {
  return json::read_keyed_list<T>(d, [](json::Deserializer& e) { return T::read(e); });
}

}  // namespace reading

namespace rendering {

std::string text(const std::string& s);
std::string optional_text(const std::optional<std::string>& s);
std::string optional_boolean(const std::optional<bool>& b);
std::string optional_secret(const std::optional<std::string>& s);
std::string text_list(const std::vector<std::string>& items);

template <class T>
std::string optional_integer(const std::optional<T>& v) {
  return debug::option(v, [](T x) { return std::to_string(x); });
}

}  // namespace rendering

}  // namespace tarnwick
