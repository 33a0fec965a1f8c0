// The record rules over any deserializer: floats from every number form, and records read from a
// map (known, unknown, duplicate and missing fields) or from a sequence of their fields in order.
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_try.hpp"

namespace tarnwick::json {

Result<double> read_f64(Deserializer& d) {
  auto n = d.read_number("f64");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n->u);
    case Number::Kind::Signed: return static_cast<double>(n->i);
    case Number::Kind::Float: break;
  }
  return n->f;
}

Result<float> read_f32(Deserializer& d) {
  auto n = d.read_number("f32");
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: return static_cast<float>(n->u);
    case Number::Kind::Signed: return static_cast<float>(n->i);
    case Number::Kind::Float: break;
  }
  return static_cast<float>(n->f);
}

Status read_record(Deserializer& d, std::string_view name, std::span<const FieldSpec> fields,
                   FunctionRef<Status(std::size_t, Deserializer&)> read_field, RecordOptions options) {
  const std::string expecting = "struct " + std::string(name);
  auto visit_map = [&](MapAccess& map) -> Status {
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == **key) {
          index = i;
          break;
        }
      }
      if (!index) {
        if (options.deny_unknown_fields) {
          std::vector<std::string_view> keys;
          for (const auto& f : fields) keys.push_back(f.key);
          return std::unexpected(unknown_field(**key, keys));
        }
        TARNWICK_JSON_TRY(map.skip_value());
        continue;
      }
      if (seen[*index]) return std::unexpected(duplicate_field(fields[*index].key));
      seen[*index] = true;
      TARNWICK_JSON_TRY(map.next_value([&](Deserializer& value) { return read_field(*index, value); }));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !fields[i].defaulted && !seen[i]) return std::unexpected(missing_field(fields[i].key));
    }
    return {};
  };
  auto visit_seq = [&](SeqAccess& seq) -> Status {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = seq.next_element([&](Deserializer& value) { return read_field(i, value); });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (fields[i].defaulted) continue;
        return std::unexpected(invalid_length(i, struct_with_elements(name, fields.size())));
      }
    }
    return {};
  };
  return d.read_struct(expecting, options.forms, visit_map, visit_seq);
}

}  // namespace tarnwick::json
