/*
 * Turns nlohmann::json trees into compact text through the Writer, optionally stopping soon after
 * a byte limit, and also frees trees, prices them and names them for type errors. write_value
 * walks the tree recursively and underlies to_text. write_until wraps the same walk with a size
 * check, and to_text_cut cuts its unfinished text with utils::cut_text. release and tree_cost
 * recurse one level per container, so their stack depth follows the tree's depth.
 */
#include "runtime/src/utils/json_value.hpp"

#include "runtime/src/utils/text_cut.hpp"

namespace tarnwick::json {

void write_value(Writer& w, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    // Discarded values are written as null, as binary values are below.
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
      // Members come out in the tree's own key order.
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

namespace {

// Writes `value` until the text is longer than `max`; false when it stopped early. A string or a
// name is written from a prefix long enough to pass `max` (a UTF-8 prefix may end up to three
// bytes short of what was asked), and escaping a prefix writes a prefix of the escaped whole.
bool write_until(Writer& w, const Value& value, std::size_t max) {
  const auto over = [&] { return w.str().size() > max; };
  // Asks for 4 bytes more than the room left, so that a prefix up to three bytes short still
  // passes `max`. With max 10 and 6 bytes written, 8 are asked.
  const auto prefix = [&](std::string_view text) { return utils::utf8_prefix(text, max - w.str().size() + 4); };
  if (over()) return false;
  switch (value.type()) {
    case Value::value_t::string: w.string(prefix(value.get_ref<const std::string&>())); break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& element : value) {
        if (!write_until(w, element, max)) return false;
      }
      w.end_array();
      break;
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [key, member] : value.items()) {
        w.key(prefix(key));
        // Checking after the name stops the walk before the value once a long name has passed
        // `max`.
        if (over() || !write_until(w, member, max)) return false;
      }
      w.end_object();
      break;
    default: write_value(w, value); break;
  }
  // A value whose text ends exactly at `max` counts as complete.
  return !over();
}

}  // namespace

void release(Value& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Value::array_t&>();
    while (!items.empty()) {
      // Each child is emptied before it is removed, so the pop destroys a null.
      release(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Value::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
      release(it->second);
      it = members.erase(it);
    }
  }
  value = nullptr;
}

std::size_t tree_cost(const Value& value) noexcept {
  switch (value.type()) {
    case Value::value_t::string: return kStringCost + value.get_ref<const std::string&>().size();
    case Value::value_t::array: {
      const auto& items = value.get_ref<const Value::array_t&>();
      // Charges the array's capacity, not its size. For three strings "ab" with capacity 4: 32 +
      // 4·16 + 3·(48 + 2) = 246.
      std::size_t cost = kArrayCost + items.capacity() * kArraySlotCost;
      for (const auto& element : items) cost += tree_cost(element);
      return cost;
    }
    case Value::value_t::object: {
      std::size_t cost = kObjectCost;
      for (const auto& [name, member] : value.get_ref<const Value::object_t&>()) {
        cost += kMemberCost + name.size() + tree_cost(member);
      }
      return cost;
    }
    // Null, boolean and number values cost nothing beyond the slot or member that holds them.
    default: return 0;
  }
}

std::string to_text_cut(const Value& value, std::size_t max_bytes) {
  Writer w;
  if (write_until(w, value, max_bytes)) return w.take();
  // The text stopped early, so it is cut to `max_bytes` with the cut marker.
  return utils::cut_text(w.str(), max_bytes);
}

Unexpected unexpected_of(const Value& value, std::size_t max_text) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return Unexpected::null();
    case Value::value_t::boolean: return Unexpected::of_bool(value.get<bool>());
    case Value::value_t::number_unsigned: return Unexpected::of_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_integer: return Unexpected::of_signed(value.get<std::int64_t>());
    case Value::value_t::number_float: return Unexpected::of_float(value.get<double>());
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return Unexpected::of_str(text.size() > max_text ? utils::cut_text(text, max_text) : text);
    }
    case Value::value_t::array: return Unexpected::seq();
    // Objects, and binary values too, are named a map.
    default: return Unexpected::map();
  }
}

}  // namespace tarnwick::json
