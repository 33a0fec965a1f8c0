// Strict JSON reader for the records the backend and the desktop exchange.
//
// The reader pulls values on demand instead of building a document tree: a record reader asks for
// exactly the kinds it expects, so every error names what was found, what was expected and the
// position where the reader stopped. Its behaviour and its messages follow the widely used serde_json
// reader byte for byte, because the backend, the logs and the diagnostics were written against those
// texts.
//
// Position convention: lines count from 1; the column counts the bytes consumed on the current line
// when the error was raised (an error about a byte that was only looked at, not consumed, counts that
// byte too). An error raised while reading a buffered value has no position of its own and takes the
// position at which the enclosing text reader finished the value that holds the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwick::json {

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: not positioned yet
  std::size_t column = 0;

  bool positioned() const { return line != 0; }
  // The message, followed by " at line L column C" once positioned.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A non-owning reference to a callable, for the visitor callbacks below.
template <class Signature>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// What a reader found where it expected something else, as error messages name it.
struct Unexpected {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, Other };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;  // Str: the string; Other: the whole description

  static Unexpected null() { return {}; }
  static Unexpected of_bool(bool b);
  static Unexpected of_unsigned(std::uint64_t v);
  static Unexpected of_signed(std::int64_t v);
  static Unexpected of_float(double v);
  static Unexpected of_str(std::string_view s);
  static Unexpected seq();
  static Unexpected map();
  static Unexpected other(std::string_view description);

  // "null", "boolean `true`", "integer `7`", "floating point `0.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;
};

// Error constructors. The errors they return carry no position; the reader that raised them, or
// Deserializer::fix_position, adds it.
Error custom(std::string message);
Error invalid_type(const Unexpected& found, std::string_view expected);
Error invalid_value(const Unexpected& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// The index of the variant `name` names, or the unknown-variant error: the one look-up every
// enumeration reader uses.
Result<std::size_t> variant_index(std::string_view name, std::span<const std::string_view> variants);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);

// "invalid type: unit variant, expected newtype variant", without a position: a variant that carries
// a value was given by its name alone.
Error unit_variant_error();

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no variants"/"there are no fields" for none.
std::string one_of(std::span<const std::string_view> names);

// The expecting text of a record's array form: "struct Name with N elements" (" element" for one).
std::string struct_with_elements(std::string_view name, std::size_t fields);

// A number as the reader parsed it: whole numbers stay integers (unsigned when not negative), any
// number with a fraction or an exponent, "-0" and whole numbers beyond 64 bits are floating point.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Unexpected unexpected() const;
};

// A buffered JSON value, held while a record cannot yet know how to read it (a test's "content"
// before its "type", the members of an object with folded-in records).
struct Content {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string string;
  std::vector<Content> seq;
  std::vector<std::pair<Content, Content>> map;  // keys are String contents, in document order

  Unexpected unexpected() const;
  bool operator==(const Content&) const = default;
};

class Deserializer;
using ValueFn = FunctionRef<Status(Deserializer&)>;

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next member's name, or none when the object ends.
  virtual Result<std::optional<std::string>> next_key() = 0;
  // Reads the value of the member whose name next_key returned.
  virtual Status next_value(ValueFn read) = 0;
  Status skip_value();
};

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Reads the next element with `read` and returns true, or returns false when the array ends.
  virtual Result<bool> next_element(ValueFn read) = 0;
};

enum class Forms { ObjectOrArray, ObjectOnly };

// A source of one JSON value: the text reader positioned before a value, or a buffered Content.
class Deserializer {
 public:
  virtual ~Deserializer() = default;

  virtual Result<bool> read_bool() = 0;                               // expecting "a boolean"
  virtual Result<std::string> read_string(std::string_view expecting) = 0;
  Result<std::string> read_string() { return read_string("a string"); }
  // Any number; anything else fails with the invalid-type error naming `expecting`.
  virtual Result<Number> read_number(std::string_view expecting) = 0;
  // True, and the null consumed, when the value is null; false with nothing consumed otherwise.
  virtual Result<bool> read_null_for_option() = 0;
  // A record: an object, or with Forms::ObjectOrArray also an array. `expecting` is the text for a
  // wrong kind of value ("struct Name"). The visitors run inside the value and may fail.
  virtual Status read_struct(std::string_view expecting, Forms forms, FunctionRef<Status(MapAccess&)> visit_map,
                             FunctionRef<Status(SeqAccess&)> visit_seq) = 0;
  virtual Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) = 0;
  virtual Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) = 0;
  // An enumeration whose variants carry no data: a string naming a variant, or an object with one
  // member named after a variant whose value is null. Returns the variant's index.
  virtual Result<std::size_t> read_unit_enum(std::span<const std::string_view> variants) = 0;
  // An externally tagged enumeration whose variants may carry a value: an object with one member
  // named after a variant, whose value `visit(index, &payload)` reads, or a variant name alone as a
  // string, for which `visit(index, nullptr)` decides (a variant that needs a value refuses it with
  // unit_variant_error). `expecting` names what a member name of the wrong kind should have been
  // ("variant identifier"). A second member fails with "expected value".
  virtual Status read_tagged_enum(std::span<const std::string_view> variants, std::string_view expecting,
                                  FunctionRef<Status(std::size_t, Deserializer*)> visit) = 0;
  // Buffers the value (the nesting limit applies to it).
  virtual Result<Content> read_content() = 0;
  // Skips one well-formed value of any depth (no nesting limit, no recursion).
  virtual Status skip_value() = 0;
  // Adds the current position to an error that has none (buffered sources leave it as it is).
  virtual Error fix_position(Error e) const = 0;
};

// Reads a buffered value with the same record readers.
std::unique_ptr<Deserializer> content_deserializer(const Content& content);

// Reads one whole document: the value, then only whitespace may follow ("trailing characters").
// Input is UTF-8 bytes; invalid UTF-8 inside a string fails as "invalid unicode code point".
template <class T, class F>
Result<T> from_str(std::string_view text, F&& read);
Status read_document(std::string_view text, ValueFn read);

// ---- Helpers that record readers build on ----------------------------------------------------

// Integer of type T: fractions and exponents are invalid types, values out of range invalid values.
// The expecting text is the Rust-style type name ("u8", "u16", "u32", "u64", "i32", "i64", ...).
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Result<T> read_integer(Deserializer& d);
Result<double> read_f64(Deserializer& d);
Result<float> read_f32(Deserializer& d);

// Moves a read value into `target`, passing a failure on: `return store(s.name, d.read_string());`
template <class T>
Status store(T& target, Result<T> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// An optional value: none for null, else the value read by `read`.
template <class T, class F>
Result<std::optional<T>> read_optional(Deserializer& d, F&& read);

// A list: every element read by `read` (a callable taking Deserializer& and returning Result<T>).
template <class T, class F>
Result<std::vector<T>> read_list(Deserializer& d, F&& read);

// A keyed list: an object whose members become (name, record) pairs in document order; repeated
// names give repeated entries.
template <class T, class F>
Result<std::vector<std::pair<std::string, T>>> read_keyed_list(Deserializer& d, F&& read);

struct FieldSpec {
  std::string_view key;
  // A required field must be present in the object form. Optional fields (absent or null mean
  // none) set this to false. Both must still be present in the array form...
  bool required = true;
  // ...unless the field has a default: then the array form may end before it.
  bool defaulted = false;
};

struct RecordOptions {
  Forms forms = Forms::ObjectOrArray;
  bool deny_unknown_fields = false;
};

// Reads a record by the common rules: object form with exact keys, foreign keys skipped, repeated
// keys refused as soon as the second name is read, the first missing required key in declaration
// order reported; array form with one element per field in declaration order. `read_field(i, d)`
// reads field i from d into the caller's state; it is called once per field present.
Status read_record(Deserializer& d, std::string_view name, std::span<const FieldSpec> fields,
                   FunctionRef<Status(std::size_t, Deserializer&)> read_field, RecordOptions options = {});

// ---- Template definitions ----------------------------------------------------------------------

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) return "i64";
  else static_assert(sizeof(T) == 0, "unsupported integer type");
}
}  // namespace detail

template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Result<T> read_integer(Deserializer& d) {
  constexpr std::string_view name = detail::integer_name<T>();
  auto n = d.read_number(name);
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n->u);
      return std::unexpected(d.fix_position(invalid_value(Unexpected::of_unsigned(n->u), name)));
    case Number::Kind::Signed:
      if constexpr (std::is_signed_v<T>) {
        if (n->i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
            n->i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(n->i);
      }
      return std::unexpected(d.fix_position(invalid_value(Unexpected::of_signed(n->i), name)));
    case Number::Kind::Float:
      break;
  }
  return std::unexpected(d.fix_position(invalid_type(Unexpected::of_float(n->f), name)));
}

template <class T, class F>
Result<std::optional<T>> read_optional(Deserializer& d, F&& read) {
  auto is_null = d.read_null_for_option();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return std::optional<T>{};
  Result<T> value = read(d);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>{std::move(*value)};
}

template <class T, class F>
Result<std::vector<T>> read_list(Deserializer& d, F&& read) {
  std::vector<T> out;
  auto st = d.read_seq("a sequence", [&](SeqAccess& seq) -> Status {
    for (;;) {
      auto more = seq.next_element([&](Deserializer& e) -> Status {
        Result<T> v = read(e);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
        return {};
      });
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T, class F>
Result<std::vector<std::pair<std::string, T>>> read_keyed_list(Deserializer& d, F&& read) {
  std::vector<std::pair<std::string, T>> out;
  auto st = d.read_map("a map", [&](MapAccess& map) -> Status {
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      auto vs = map.next_value([&](Deserializer& e) -> Status {
        Result<T> v = read(e);
        if (!v) return std::unexpected(std::move(v.error()));
        out.emplace_back(std::move(**key), std::move(*v));
        return {};
      });
      if (!vs) return std::unexpected(std::move(vs.error()));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T, class F>
Result<T> from_str(std::string_view text, F&& read) {
  std::optional<T> value;
  auto st = read_document(text, [&](Deserializer& d) -> Status {
    Result<T> v = read(d);
    if (!v) return std::unexpected(std::move(v.error()));
    value.emplace(std::move(*v));
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return std::move(*value);
}

}  // namespace tarnwick::json
