#include "runtime/src/utils/json_value.hpp"

namespace tarnwick::json {

void write_value(Writer& w, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: w.null(); break;
    case Value::value_t::boolean: w.boolean(value.get<bool>()); break;
    case Value::value_t::number_integer: w.i64(value.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: w.u64(value.get<std::uint64_t>()); break;
    case Value::value_t::number_float: w.f64(value.get<double>()); break;
    case Value::value_t::string: w.string(value.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& element : value) write_value(w, element);
      w.end_array();
      break;
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : value.items()) {
        w.key(key);
        write_value(w, member);
      }
      w.end_object();
      break;
    case Value::value_t::binary: w.null(); break;
  }
}

std::string to_text(const Value& value) {
  Writer w;
  write_value(w, value);
  return w.take();
}

}  // namespace tarnwick::json
