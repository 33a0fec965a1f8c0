/*
 * Turns a JSON value tree into text by walking it recursively through json::Writer, with a wrapper
 * that returns the finished text.
 */
#include "runtime/src/models/json_value.hpp"

namespace tarnwick::models {

void write_value(json::Writer& w, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
    // A discarded value has no JSON form, so it is written as null, like a real null; binary data
    // below gets the same treatment.
    case JsonValue::value_t::discarded: w.null(); break;
    case JsonValue::value_t::boolean: w.boolean(value.get<bool>()); break;
    // Signed, unsigned and floating numbers each go to their own writer call, so the stored kind
    // of number is kept.
    case JsonValue::value_t::number_integer: w.i64(value.get<std::int64_t>()); break;
    case JsonValue::value_t::number_unsigned: w.u64(value.get<std::uint64_t>()); break;
    case JsonValue::value_t::number_float: w.f64(value.get<double>()); break;
    case JsonValue::value_t::string: w.string(value.get_ref<const std::string&>()); break;
    case JsonValue::value_t::array:
      w.begin_array();
      for (const auto& element : value) write_value(w, element);
      w.end_array();
      break;
    case JsonValue::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : value.items()) {
        w.key(key);
        write_value(w, member);
      }
      w.end_object();
      break;
    case JsonValue::value_t::binary: w.null(); break;
  }
}

std::string to_json_text(const JsonValue& value) {
  json::Writer w;
  write_value(w, value);
  return w.take();
}

}  // namespace tarnwick::models
