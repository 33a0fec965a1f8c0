/*
 * Renders a message as debug text through its descriptor. It builds a tarnwick::debug::Struct
 * named after the message type field by field, recursing into nested messages with the same
 * limits. Oneof groups print once under the group name, lists are bounded by list_bytes and text
 * by text_bytes, and the values of the listed secret fields are replaced by secret_mask.
 * Enumeration values print as capitalised constant names, with a leading repeat of the
 * enumeration's name dropped.
 */
#include "rpc/src/debug_text.hpp"

#include "runtime/src/utils/debug_text.hpp"
#include "runtime/src/utils/text_cut.hpp"

#include <array>
#include <algorithm>
#include <cctype>
#include <limits>

namespace tarnwick_rpc {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Values that must never reach a log line.
constexpr std::array<std::string_view, 2> secret_fields = {
    "tarnwick.SetKeyValuePayload.value",
    "tarnwick.GetKeyValueResponse.value",
};

// Matches the fully qualified name, package included, so a same-named field in another message
// stays visible. Only string and bytes fields are checked, so the list must name fields of those
// types.
bool is_secret(const FieldDescriptor* f) {
  for (auto name : secret_fields) {
    if (f->full_name() == name) return true;
  }
  return false;
}

// snake_case or SCREAMING_SNAKE_CASE to CapitalisedWords.
std::string capitalised_words(std::string_view name) {
  // Example: "TCP_MODE" and "tcp_mode" both give "TcpMode"; leading, trailing and doubled
  // underscores leave no trace.
  std::string out;
  bool start = true;
  for (char ch : name) {
    if (ch == '_') {
      start = true;
      continue;
    }
    const auto u = static_cast<unsigned char>(ch);
    out += static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = false;
  }
  return out;
}

std::string render(const Message& message, const DebugTextLimits& limits);

std::string value_text(const Message& m, const FieldDescriptor* f, int index, const DebugTextLimits& limits) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::TYPE_BOOL:
      return tarnwick::debug::boolean(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case FieldDescriptor::TYPE_FLOAT:
      return tarnwick::debug::f32(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::TYPE_DOUBLE:
      return tarnwick::debug::f64(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::TYPE_ENUM:
      return enum_debug_text(*f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index)
                                                  : r->GetEnumValue(m, f));
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      // The mask is returned before the value is read, so neither its length nor any of its bytes
      // reaches the text.
      if (is_secret(f)) return std::string(secret_mask);
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_STRING) {
        // Text within the limit prints whole; longer text goes through cut_text before quoting.
        if (v.size() <= limits.text_bytes) return tarnwick::debug::str(v);
        return tarnwick::debug::str(tarnwick::utils::cut_text(v, limits.text_bytes));
      }
      // Bytes print as a list of decimal byte values. Example: the bytes 1 2 3 4 5 with text_bytes
      // of 3 show 1, 2, 3 and ".. 2 more".
      const std::size_t shown = std::min(v.size(), limits.text_bytes);
      std::vector<std::string> items;
      items.reserve(shown);
      for (std::size_t k = 0; k < shown; ++k) items.push_back(std::to_string(static_cast<unsigned char>(v[k])));
      if (shown < v.size()) items.push_back(".. " + std::to_string(v.size() - shown) + " more");
      return tarnwick::debug::list(items);
    }
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return render(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), limits);
  }
  return {};
}

std::string render(const Message& message, const DebugTextLimits& limits) {
  const auto* d = message.GetDescriptor();
  const auto* r = message.GetReflection();
  tarnwick::debug::Struct out(d->name());
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const auto* oneof = f->real_containing_oneof()) {
      // The group prints once, where its first member is declared.
      if (oneof->field(0) != f) continue;
      // Shows some(tuple(MemberName, value)) with the set member's name capitalised, or none when
      // no member is set.
      const FieldDescriptor* set = r->GetOneofFieldDescriptor(message, oneof);
      out.field(oneof->name(),
                set == nullptr ? tarnwick::debug::none()
                               : tarnwick::debug::some(tarnwick::debug::tuple(
                                     capitalised_words(set->name()),
                                     {value_text(message, set, -1, limits)})));
    } else if (f->is_repeated()) {
      const auto n = static_cast<std::size_t>(r->FieldSize(message, f));
      // The list receives its element count and a per-index formatter, bounded by list_bytes.
      out.field(f->name(), tarnwick::debug::list_within(
                               n, [&](std::size_t k) { return value_text(message, f, static_cast<int>(k), limits); },
                               limits.list_bytes));
    } else if (f->has_presence()) {
      out.field(f->name(), r->HasField(message, f)
                               ? tarnwick::debug::some(value_text(message, f, -1, limits))
                               : tarnwick::debug::none());
    } else {
      out.field(f->name(), value_text(message, f, -1, limits));
    }
  }
  return out.finish();
}

}  // namespace

std::string enum_debug_text(const google::protobuf::EnumDescriptor& type, std::int32_t value) {
  const auto* v = type.FindValueByNumber(value);
  // A number with no declared constant prints as a plain decimal.
  if (v == nullptr) return std::to_string(value);
  std::string name = capitalised_words(v->name());
  // Constants that repeat their enumeration's name to stay unique in the package render without
  // it; a remainder that does not begin a new word was no such prefix.
  const std::string& prefix = type.name();
  // Example: in enumeration Protocol, PROTOCOL_TCP becomes ProtocolTcp, then Tcp. PROTOCOLS
  // becomes Protocols and stays, since "s" is not a capital. The size test keeps a constant that
  // equals the prefix, such as PROTOCOL, from becoming empty.
  if (name.size() > prefix.size() && name.starts_with(prefix) &&
      std::isupper(static_cast<unsigned char>(name[prefix.size()]))) {
    name.erase(0, prefix.size());
  }
  return name;
}

// Uses default-constructed limits.
std::string debug_text(const google::protobuf::Message& message) { return render(message, DebugTextLimits{}); }

std::string debug_text(const google::protobuf::Message& message, const DebugTextLimits& limits) {
  return render(message, limits);
}

}  // namespace tarnwick_rpc
