/*
 * Encodes and decodes protobuf messages through their descriptors and reflection. Encoding runs
 * put_message twice over the same message: first into a Counter to learn the exact length, then
 * into a Writer aimed at a buffer of that length, so both passes must visit the same fields in the
 * same order. Decoding walks a Cursor over the input with merge_fields_until, which hands each key
 * to merge_field for declared fields or to skip_field for unknown ones. Nested messages recurse
 * with a shrinking depth budget. A failure travels back up as a DecodeError value, and each
 * enclosing level pushes its message and field name onto it.
 */
#include "rpc/src/codec.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace tarnwick_rpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Wire type numbers as they appear in the low three bits of a key. read_key accepts only 0 through
// 5, so a decoded key always maps onto one of these.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The returned text appears verbatim in merge_field's wrong-wire-type failure, so renaming an
// enumerator changes that message.
const char* wire_type_name(WireType w) {
  switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "";
}

// The wire type a field's value is written with and must arrive with. Every integer kind, bool and
// enum falls to the default Varint. A repeated field gets its element's type, because each element
// is written under its own key.
WireType wire_type_of(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireType::ThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::StartGroup;
    default:
      return WireType::Varint;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding. One routine walks the message for both passes: a counting sink gives the exact
// length, a writing sink then fills a buffer reserved for it.

struct Counter {
  // Bytes counted so far. put_field also adds a nested message's length straight to it instead of
  // walking that message again.
  std::size_t n = 0;
  void byte(std::uint8_t) { ++n; }
  void bytes(const void*, std::size_t k) { n += k; }
};

// Writes without bounds checks: p must point at room for exactly the length the Counter pass
// reported, which holds only while both passes emit identical byte counts.
struct Writer {
  std::uint8_t* p;
  void byte(std::uint8_t b) { *p++ = b; }
  void bytes(const void* src, std::size_t k) {
    if (k) std::memcpy(p, src, k);
    p += k;
  }
};

// Base-128 varint, low seven bits first, with the high bit marking that more bytes follow.
// Example: 300 (0x12C) gives 0xAC, then 0x02.
template <class Sink>
void put_varint(Sink& s, std::uint64_t v) {
  while (v >= 0x80) {
    s.byte(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  s.byte(static_cast<std::uint8_t>(v));
}

// Copies the value's object bytes as they stand, so a float or double goes out as its bit pattern
// in native order.
template <class Sink, class T>
void put_fixed(Sink& s, T v) {
  // Little-endian on the wire; this build only targets little-endian machines.
  static_assert(std::endian::native == std::endian::little);
  s.bytes(&v, sizeof v);
}

template <class Sink>
void put_message(Sink& s, const Message& m);

// One value of `f`: element `index` of a list, or the singular value when index < 0.
template <class Sink>
void put_field(Sink& s, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  // The key comes first: the field number shifted left three bits, with the wire type in the low
  // bits. Example: field 2 holding a string becomes (2 << 3) | 2 = 18.
  put_varint(s, (static_cast<std::uint64_t>(f->number()) << 3) |
                    static_cast<std::uint64_t>(wire_type_of(f)));
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: {
      auto v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      // A negative int32 or enum is sign-extended to 64 bits before encoding, so -1 becomes ten
      // varint bytes. The decoder keeps the low 32 bits and gets -1 back.
      put_varint(s, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
      break;
    }
    case FieldDescriptor::TYPE_ENUM: {
      auto v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      put_varint(s, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
      break;
    }
    case FieldDescriptor::TYPE_SINT32: {
      auto v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      // Zigzag maps small magnitudes of either sign to small codes: 0→0, -1→1, 1→2, -2→3. v >> 31
      // is all ones for negatives, so the XOR flips the shifted bits.
      put_varint(s, (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
      break;
    }
    case FieldDescriptor::TYPE_INT64: {
      auto v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      put_varint(s, static_cast<std::uint64_t>(v));
      break;
    }
    case FieldDescriptor::TYPE_SINT64: {
      auto v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      put_varint(s, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
      break;
    }
    case FieldDescriptor::TYPE_UINT32:
      put_varint(s, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::TYPE_UINT64:
      put_varint(s, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::TYPE_BOOL:
      // A bool is a one-byte varint, 0 or 1.
      s.byte((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0);
      break;
    case FieldDescriptor::TYPE_FLOAT:
      put_fixed(s, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FieldDescriptor::TYPE_DOUBLE:
      put_fixed(s, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FieldDescriptor::TYPE_FIXED32:
      put_fixed(s, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      put_fixed(s, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::TYPE_FIXED64:
      put_fixed(s, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      put_fixed(s, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      // A byte-length prefix, then the raw bytes. Text is written as stored, with no UTF-8 check
      // on this side.
      put_varint(s, v.size());
      s.bytes(v.data(), v.size());
      break;
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      const Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // The nested length must be known before the nested bytes, so each nested message is
      // measured with its own Counter pass. In the writing pass it is then walked a second time to
      // write it.
      const std::size_t len = encoded_length(sub);
      put_varint(s, len);
      // In the counting pass the nested bytes need only be added, since encoded_length has just
      // measured them.
      if constexpr (std::is_same_v<Sink, Counter>) {
        s.n += len;
      } else {
        put_message(s, sub);
      }
      break;
    }
    case FieldDescriptor::TYPE_GROUP:
      break;  // proto3 has no groups
  }
}

// Whether a field without explicit presence differs from its default. Floats compare as numbers,
// so negative zero counts as the default and is not written, while NaN is.
bool holds_non_default(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) != 0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) != 0.0f;
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) != 0.0;
    // An empty string or bytes value counts as the default and is not written.
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return !r->GetStringReference(m, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return r->HasField(m, f);
  }
  return false;
}

template <class Sink>
void put_message(Sink& s, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  // Fields go out in the descriptor's declaration order, not sorted by number. Decoding accepts
  // any order, so this affects only the exact bytes produced.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Each list element gets its own key, so lists are never written packed, and an empty list
    // writes nothing.
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) put_field(s, m, f, k);
    } else if (f->has_presence() ? r->HasField(m, f) : holds_non_default(m, f)) {
      put_field(s, m, f, -1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding. Nested values are read against the end of the whole input, and a nested message is
// checked against its own length only when its loop ends; that is what makes an overlong inner
// field report "delimited length exceeded" rather than "buffer underflow".

struct Cursor {
  // Next unread byte; every read advances it.
  const std::uint8_t* p;
  // End of the whole input, not of the current nested message. Nested bounds are passed separately
  // as a limit.
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

using Result = std::expected<void, DecodeError>;

// Builds the error with an empty stack. Enclosing levels are added later by merge_fields_until as
// the failure propagates.
std::unexpected<DecodeError> fail(DecodeErrorKind kind, std::string description) {
  return std::unexpected(DecodeError(kind, std::move(description)));
}

// Reads at most ten bytes. Running out of input mid-varint, or reading ten bytes that all carry
// continuation bits, fails as InvalidVarint rather than BufferUnderflow. So an empty cursor also
// reports an invalid varint.
std::expected<std::uint64_t, DecodeError> read_varint(Cursor& c) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10 && c.p != c.end; ++i) {
    const std::uint8_t b = *c.p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // The tenth byte may only carry the 64th bit.
      if (i == 9 && b >= 0x02) break;
      return v;
    }
  }
  return fail(DecodeErrorKind::InvalidVarint, "invalid varint");
}

struct Key {
  std::uint32_t tag;
  WireType wire;
};

std::expected<Key, DecodeError> read_key(Cursor& c) {
  auto key = read_varint(c);
  if (!key) return std::unexpected(std::move(key.error()));
  // Keys above 32 bits are refused before splitting, so the largest tag is 0xFFFFFFFF >> 3 = 2^29
  // - 1.
  if (*key > 0xFFFFFFFFull) {
    return fail(DecodeErrorKind::InvalidKey, fmt::format("invalid key value: {}", *key));
  }
  const std::uint64_t wire = *key & 0x07;
  // Wire values 6 and 7 fit in three bits but name no wire type.
  if (wire > 5) {
    return fail(DecodeErrorKind::InvalidWireTypeValue,
                fmt::format("invalid wire type value: {}", wire));
  }
  const auto tag = static_cast<std::uint32_t>(*key) >> 3;
  // Tag zero names no field.
  if (tag == 0) return fail(DecodeErrorKind::InvalidTag, "invalid tag value: 0");
  return Key{tag, static_cast<WireType>(wire)};
}

// Consumes one value of an unknown field or group without storing it. The depth check comes first,
// so with a budget of zero even a plain varint fails with RecursionLimit.
Result skip_field(WireType wire, std::uint32_t tag, Cursor& c, std::uint32_t depth_left) {
  if (depth_left == 0) return fail(DecodeErrorKind::RecursionLimit, "recursion limit reached");
  std::uint64_t len = 0;
  switch (wire) {
    case WireType::Varint:
      if (auto v = read_varint(c); !v) return std::unexpected(std::move(v.error()));
      break;
    // Fixed widths only set len; the shared underflow test below checks it, and nothing is read.
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::LengthDelimited: {
      auto v = read_varint(c);
      if (!v) return std::unexpected(std::move(v.error()));
      len = *v;
      break;
    }
    // A group is skipped field by field until an EndGroup whose tag matches this StartGroup. Each
    // nested field costs one level of depth. Example: StartGroup 5, a varint field 1, then
    // EndGroup 5 skips cleanly; EndGroup 6 in that place fails as UnexpectedEndGroup.
    case WireType::StartGroup:
      for (;;) {
        auto key = read_key(c);
        if (!key) return std::unexpected(std::move(key.error()));
        if (key->wire == WireType::EndGroup) {
          if (key->tag != tag) {
            return fail(DecodeErrorKind::UnexpectedEndGroup, "unexpected end group tag");
          }
          break;
        }
        if (auto r = skip_field(key->wire, key->tag, c, depth_left - 1); !r) return r;
      }
      break;
    // An EndGroup with no group open at this point fails, whether it appears at top level or
    // inside a nested message.
    case WireType::EndGroup:
      return fail(DecodeErrorKind::UnexpectedEndGroup, "unexpected end group tag");
  }
  // One bounds check serves the fixed and length-delimited cases; for varints and groups len stays
  // 0, so it always passes. The length is measured against the whole input, so a value may run
  // past a nested message's limit here; merge_field catches that later.
  if (len > c.remaining()) return fail(DecodeErrorKind::BufferUnderflow, "buffer underflow");
  c.p += len;
  return {};
}

// What the standard library of the peers' language accepts as UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // lo and hi bound only the second byte. They are narrowed for E0, ED, F0 and F4: for example,
    // ED A0 80 fails because A0 > 9F, and F4 90 80 80 fails because 90 > 8F.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0 and C1, continuation bytes 80–BF in lead position, and F5 and above are refused as lead
      // bytes.
      return false;
    }
    // A sequence cut short by the end of the value fails rather than reading beyond n.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

Result merge_fields_until(Message& m, Cursor& c, const std::uint8_t* limit,
                          std::uint32_t depth_left);

// Copies sizeof(T) raw bytes, the same byte order put_fixed asserts. Underflow is measured against
// the end of the whole input.
template <class T>
std::expected<T, DecodeError> read_fixed(Cursor& c) {
  if (c.remaining() < sizeof(T)) return fail(DecodeErrorKind::BufferUnderflow, "buffer underflow");
  T v;
  std::memcpy(&v, c.p, sizeof v);
  c.p += sizeof v;
  return v;
}

// Reads one occurrence of the declared field `f` and stores it under the merge rules: the last
// scalar wins, lists append, messages merge, a oneof switches to the member seen.
Result merge_field(Message& m, const FieldDescriptor* f, WireType wire, Cursor& c,
                   std::uint32_t depth_left) {
  // A list element must arrive under its element's own wire type. Any mismatch fails before a
  // single value byte is read.
  const WireType expected = wire_type_of(f);
  if (wire != expected) {
    return fail(DecodeErrorKind::WrongWireType,
                fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                            wire_type_name(expected)));
  }
  const Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM: {
      auto v = read_varint(c);
      if (!v) return std::unexpected(std::move(v.error()));
      const std::uint64_t u = *v;
      // 32-bit fields keep the low 32 bits of the varint.
      const auto low = static_cast<std::uint32_t>(u);
      switch (f->type()) {
        case FieldDescriptor::TYPE_INT32: {
          // Example: the ten-byte encoding of -1 keeps low bits 0xFFFFFFFF, which cast to -1.
          const auto x = static_cast<std::int32_t>(low);
          rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
          break;
        }
        case FieldDescriptor::TYPE_ENUM: {
          const auto x = static_cast<std::int32_t>(low);
          rep ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
          break;
        }
        case FieldDescriptor::TYPE_SINT32: {
          // Zigzag decode: ~(low & 1) + 1 is all ones for odd codes and zero for even ones.
          // Example: 3 gives (3 >> 1) ^ 0xFFFFFFFF = -2, and 4 gives 2.
          const auto x = static_cast<std::int32_t>((low >> 1) ^ (~(low & 1) + 1));
          rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
          break;
        }
        case FieldDescriptor::TYPE_INT64: {
          const auto x = static_cast<std::int64_t>(u);
          rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
          break;
        }
        case FieldDescriptor::TYPE_SINT64: {
          const auto x = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
          rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
          break;
        }
        case FieldDescriptor::TYPE_UINT32:
          rep ? r->AddUInt32(&m, f, low) : r->SetUInt32(&m, f, low);
          break;
        case FieldDescriptor::TYPE_UINT64:
          rep ? r->AddUInt64(&m, f, u) : r->SetUInt64(&m, f, u);
          break;
        default:  // bool
          // Any nonzero varint reads as true, not only 1.
          rep ? r->AddBool(&m, f, u != 0) : r->SetBool(&m, f, u != 0);
          break;
      }
      return {};
    }
    case FieldDescriptor::TYPE_FLOAT: {
      auto v = read_fixed<float>(c);
      if (!v) return std::unexpected(std::move(v.error()));
      rep ? r->AddFloat(&m, f, *v) : r->SetFloat(&m, f, *v);
      return {};
    }
    case FieldDescriptor::TYPE_DOUBLE: {
      auto v = read_fixed<double>(c);
      if (!v) return std::unexpected(std::move(v.error()));
      rep ? r->AddDouble(&m, f, *v) : r->SetDouble(&m, f, *v);
      return {};
    }
    case FieldDescriptor::TYPE_FIXED32: {
      auto v = read_fixed<std::uint32_t>(c);
      if (!v) return std::unexpected(std::move(v.error()));
      rep ? r->AddUInt32(&m, f, *v) : r->SetUInt32(&m, f, *v);
      return {};
    }
    case FieldDescriptor::TYPE_SFIXED32: {
      auto v = read_fixed<std::int32_t>(c);
      if (!v) return std::unexpected(std::move(v.error()));
      rep ? r->AddInt32(&m, f, *v) : r->SetInt32(&m, f, *v);
      return {};
    }
    case FieldDescriptor::TYPE_FIXED64: {
      auto v = read_fixed<std::uint64_t>(c);
      if (!v) return std::unexpected(std::move(v.error()));
      rep ? r->AddUInt64(&m, f, *v) : r->SetUInt64(&m, f, *v);
      return {};
    }
    case FieldDescriptor::TYPE_SFIXED64: {
      auto v = read_fixed<std::int64_t>(c);
      if (!v) return std::unexpected(std::move(v.error()));
      rep ? r->AddInt64(&m, f, *v) : r->SetInt64(&m, f, *v);
      return {};
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      auto len = read_varint(c);
      if (!len) return std::unexpected(std::move(len.error()));
      // The length is checked against the rest of the whole input. A string that overruns a nested
      // message's limit but not the input passes here, and the enclosing merge_field reports it.
      if (*len > c.remaining()) return fail(DecodeErrorKind::BufferUnderflow, "buffer underflow");
      const std::uint8_t* start = c.p;
      c.p += *len;
      // Only string fields are checked; bytes fields take any content.
      if (f->type() == FieldDescriptor::TYPE_STRING && !valid_utf8(start, *len)) {
        return fail(DecodeErrorKind::InvalidUtf8,
                    "invalid string value: data is not UTF-8 encoded");
      }
      std::string v(reinterpret_cast<const char*>(start), *len);
      rep ? r->AddString(&m, f, std::move(v)) : r->SetString(&m, f, std::move(v));
      return {};
    }
    case FieldDescriptor::TYPE_MESSAGE: {
      // Each nested message costs one level. Since merge starts at recursion_limit, a message 100
      // levels below the outermost cannot open another.
      if (depth_left == 0) {
        return fail(DecodeErrorKind::RecursionLimit, "recursion limit reached");
      }
      auto len = read_varint(c);
      if (!len) return std::unexpected(std::move(len.error()));
      if (*len > c.remaining()) return fail(DecodeErrorKind::BufferUnderflow, "buffer underflow");
      const std::uint8_t* limit = c.p + *len;
      // A set member of the same oneof, or a set singular message, is merged into; a list gets a
      // fresh element; another oneof member is replaced by a fresh message.
      Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      // Inner values are read against the whole input; only the loop condition uses limit, so the
      // cursor can stop past limit.
      if (auto res = merge_fields_until(*sub, c, limit, depth_left - 1); !res) return res;
      // The cursor lands exactly on limit only when the inner fields filled the declared length.
      // Example: a length of 2 around a string field with its own length of 5 ends 7 bytes past
      // the start and fails here, as long as the input held those bytes.
      if (c.p != limit) {
        return fail(DecodeErrorKind::DelimitedLengthExceeded, "delimited length exceeded");
      }
      return {};
    }
    case FieldDescriptor::TYPE_GROUP:
      break;
  }
  // Reached only by group fields, whose StartGroup key was already checked above. The group is
  // skipped under the field's own number, so its EndGroup must carry that number; nothing is
  // stored.
  return skip_field(wire, static_cast<std::uint32_t>(f->number()), c, depth_left);
}

// The name a failure in `f` reports: a oneof member reports its group.
const std::string& level_name(const FieldDescriptor* f) {
  // real_containing_oneof ignores the synthetic oneof of a proto3 optional field, so such a field
  // reports its own name.
  if (const auto* oneof = f->real_containing_oneof()) return oneof->name();
  return f->name();
}

Result merge_fields_until(Message& m, Cursor& c, const std::uint8_t* limit,
                          std::uint32_t depth_left) {
  const Descriptor* d = m.GetDescriptor();
  // Stops once the cursor reaches or passes limit; the caller detects passing it. At top level the
  // limit is the input end, which reads cannot pass.
  while (c.p < limit) {
    auto key = read_key(c);
    if (!key) return std::unexpected(std::move(key.error()));
    // read_key caps tags at 2^29 - 1, so the cast to int keeps the value.
    const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(key->tag));
    if (f == nullptr) {
      // Undeclared fields are dropped, so a later encode does not write them back.
      if (auto r = skip_field(key->wire, key->tag, c, depth_left); !r) return r;
      continue;
    }
    if (auto r = merge_field(m, f, key->wire, c, depth_left); !r) {
      // Each level appends itself after the inner ones, so the stack reads innermost first.
      // Example: a failing Inner.x reached through Request.sub prints "Inner.x: Request.sub: "
      // before the description.
      r.error().push(d->name(), level_name(f));
      return r;
    }
  }
  return {};
}

}  // namespace

DecodeError::DecodeError(DecodeErrorKind kind, std::string description)
    : kind_(kind), description_(std::move(description)) {}

// Called once per enclosing level as a failure returns, innermost level first.
void DecodeError::push(std::string_view message, std::string_view field) {
  stack_.emplace_back(std::string(message), std::string(field));
}

// Levels print in stack order, each as "Message.field: ", followed by the description.
std::string DecodeError::message() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

std::string EncodeError::message() const {
  return fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, "
      "remaining: {})",
      required, remaining);
}

std::size_t encoded_length(const google::protobuf::Message& message) {
  Counter c;
  put_message(c, message);
  return c.n;
}

std::string encode(const google::protobuf::Message& message) {
  // Sized first, so the writing pass fills memory the string already owns; the zero fill is
  // overwritten throughout.
  std::string out(encoded_length(message), '\0');
  Writer w{reinterpret_cast<std::uint8_t*>(out.data())};
  put_message(w, message);
  return out;
}

std::expected<void, EncodeError> encode_append(const google::protobuf::Message& message,
                                               std::string& out, std::size_t capacity) {
  const std::size_t len = encoded_length(message);
  // The room left is capacity minus what out already holds, floored at zero when out is already
  // larger. Example: with capacity 10 and 4 bytes held, a 7-byte encoding fails with required 7
  // and remaining 6, leaving out untouched.
  const std::size_t remaining = capacity > out.size() ? capacity - out.size() : 0;
  if (len > remaining) return std::unexpected(EncodeError{len, remaining});
  const std::size_t start = out.size();
  // data() is taken after the resize, because resizing may move the buffer.
  out.resize(start + len);
  Writer w{reinterpret_cast<std::uint8_t*>(out.data()) + start};
  put_message(w, message);
  return {};
}

std::expected<std::size_t, EncodeError> encode_into(const google::protobuf::Message& message,
                                                    std::span<std::uint8_t> out) {
  const std::size_t len = encoded_length(message);
  // Bytes past the returned length are never touched.
  if (len > out.size()) return std::unexpected(EncodeError{len, out.size()});
  Writer w{out.data()};
  put_message(w, message);
  return len;
}

std::expected<void, DecodeError> merge(google::protobuf::Message& message,
                                       std::span<const std::uint8_t> bytes) {
  Cursor c{bytes.data(), bytes.data() + bytes.size()};
  // The outermost message gets the full recursion budget and the end of the input as its limit.
  return merge_fields_until(message, c, c.end, recursion_limit);
}

}  // namespace tarnwick_rpc
