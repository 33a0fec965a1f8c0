// The deserializer over buffered content: a value read once into memory and read again by a
// record reader (untagged choices, flattened members).
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_try.hpp"

namespace tarnwick::json {

namespace {

// Builds the "expected" phrase that invalid_length reports, singular for one: in_sequence(1) gives
// "1 element in sequence" and in_sequence(3) gives "3 elements in sequence".
std::string in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}
std::string in_map(std::size_t n) { return n == 1 ? "1 element in map" : std::to_string(n) + " elements in map"; }

// Reads a Content tree held by reference. The Content must outlive this deserializer and every
// Seq, Map or payload deserializer made from it, since they keep only references or pointers into
// it. Each read checks the kind and otherwise fails with invalid_type, naming what was found and
// what was expected.
class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(const Content& c) : c_(c) {}

  Result<bool> read_bool() override {
    if (c_.kind == Content::Kind::Bool) return c_.boolean;
    return std::unexpected(invalid_type(c_.unexpected(), "a boolean"));
  }
  Result<std::string> read_string(std::string_view expecting) override {
    if (c_.kind == Content::Kind::String) return c_.string;
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }
  // Each of the three numeric kinds maps one-to-one; any other kind fails, including a string that
  // holds digits.
  Result<Number> read_number(std::string_view expecting) override {
    Number n;
    switch (c_.kind) {
      case Content::Kind::Unsigned: n.kind = Number::Kind::Unsigned; n.u = c_.u; return n;
      case Content::Kind::Signed: n.kind = Number::Kind::Signed; n.i = c_.i; return n;
      case Content::Kind::Float: n.kind = Number::Kind::Float; n.f = c_.f; return n;
      default: return std::unexpected(invalid_type(c_.unexpected(), expecting));
    }
  }
  Result<bool> read_null_for_option() override { return c_.kind == Content::Kind::Null; }

  Status read_struct(std::string_view expecting, Forms forms, FunctionRef<Status(MapAccess&)> visit_map,
                     FunctionRef<Status(SeqAccess&)> visit_seq) override {
    // A sequence is accepted as a record only when forms is ObjectOrArray; a map is always
    // accepted.
    if (c_.kind == Content::Kind::Seq && forms == Forms::ObjectOrArray) return visit_content_seq(visit_seq);
    if (c_.kind == Content::Kind::Map) return visit_content_map(visit_map);
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }
  Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) override {
    if (c_.kind == Content::Kind::Seq) return visit_content_seq(visit);
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }
  Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) override {
    if (c_.kind == Content::Kind::Map) return visit_content_map(visit);
    return std::unexpected(invalid_type(c_.unexpected(), expecting));
  }

  // A unit variant is a tagged one whose payload, if any, is null or an empty map.
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> variants) override {
    std::size_t index = 0;
    // Example: "A" gives no payload, and {"A": null} or {"A": {}} pass; {"A": 1} fails with "unit"
    // expected.
    Status read = read_tagged_enum(variants, "variant identifier", [&](std::size_t i, Deserializer* payload) -> Status {
      index = i;
      if (!payload) return {};
      auto value = payload->read_content();
      if (!value) return std::unexpected(std::move(value.error()));
      if (value->kind != Content::Kind::Null && !(value->kind == Content::Kind::Map && value->map.empty()))
        return std::unexpected(invalid_type(value->unexpected(), "unit"));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return index;
  }

  Status read_tagged_enum(std::span<const std::string_view> variants, std::string_view expecting,
                          FunctionRef<Status(std::size_t, Deserializer*)> visit) override {
    // The name is either the whole value, a bare string with no payload, or the one key of a
    // single-entry map, whose value becomes the payload; {} or a two-key map fails.
    const Content* name = nullptr;
    const Content* value = nullptr;
    if (c_.kind == Content::Kind::Map) {
      if (c_.map.size() != 1) return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
      name = &c_.map[0].first;
      value = &c_.map[0].second;
    } else if (c_.kind == Content::Kind::String) {
      name = &c_;
    } else {
      return std::unexpected(invalid_type(c_.unexpected(), "string or map"));
    }
    if (name->kind != Content::Kind::String) return std::unexpected(invalid_type(name->unexpected(), expecting));
    auto index = variant_index(name->string, variants);
    if (!index) return std::unexpected(std::move(index.error()));
    // A null payload pointer lets the visitor tell "A" from {"A": null}.
    if (!value) return visit(*index, nullptr);
    // The payload deserializer lives on this frame only for the duration of visit, so the visitor
    // must not keep the pointer.
    ContentDeserializer payload(*value);
    return visit(*index, &payload);
  }

  // Returns the whole subtree by value, so the caller owns a copy that does not depend on c_.
  Result<Content> read_content() override { return c_; }
  // There is nothing to move past, because each content deserializer stands for exactly one
  // buffered value.
  Status skip_value() override { return {}; }
  // Buffered content carries no input position, so errors pass through unchanged.
  Error fix_position(Error e) const override { return e; }

 private:
  class Seq final : public SeqAccess {
   public:
    explicit Seq(const std::vector<Content>& items) : items_(items) {}
    Result<bool> next_element(ValueFn read) override {
      // next_ advances before read runs, so an element whose read fails still counts as consumed.
      if (next_ == items_.size()) return false;
      ContentDeserializer d(items_[next_++]);
      TARNWICK_JSON_TRY(read(d));
      return true;
    }
    std::size_t consumed() const { return next_; }

   private:
    const std::vector<Content>& items_;
    std::size_t next_ = 0;
  };

  class Map final : public MapAccess {
   public:
    explicit Map(const std::vector<std::pair<Content, Content>>& entries) : entries_(entries) {}
    // next_ advances and pending_ is set before the key's kind is checked, so a non-string key
    // still uses up its entry.
    Result<std::optional<std::string>> next_key() override {
      if (next_ == entries_.size()) return std::optional<std::string>{};
      const Content& key = entries_[next_].first;
      pending_ = &entries_[next_].second;
      ++next_;
      if (key.kind != Content::Kind::String) return std::unexpected(invalid_type(key.unexpected(), "a string"));
      return std::optional<std::string>{key.string};
    }
    Status next_value(ValueFn read) override {
      // This fails when next_value comes without a preceding next_key, or comes twice for one key,
      // since pending_ is cleared after each use.
      if (!pending_) return std::unexpected(custom("value is missing"));
      ContentDeserializer d(*pending_);
      pending_ = nullptr;
      return read(d);
    }
    std::size_t consumed() const { return next_; }

   private:
    const std::vector<std::pair<Content, Content>>& entries_;
    const Content* pending_ = nullptr;
    std::size_t next_ = 0;
  };

  Status visit_content_seq(FunctionRef<Status(SeqAccess&)> visit) const {
    Seq seq(c_.seq);
    TARNWICK_JSON_TRY(visit(seq));
    // A visitor that stops early is an error: for a 3-element sequence where 2 were read, this
    // gives invalid_length(3, "2 elements in sequence").
    if (seq.consumed() != c_.seq.size()) return std::unexpected(invalid_length(c_.seq.size(), in_sequence(seq.consumed())));
    return {};
  }
  Status visit_content_map(FunctionRef<Status(MapAccess&)> visit) const {
    Map map(c_.map);
    TARNWICK_JSON_TRY(visit(map));
    // The same rule applies to maps, counting the keys fetched through next_key, whether or not
    // their values were read.
    if (map.consumed() != c_.map.size()) return std::unexpected(invalid_length(c_.map.size(), in_map(map.consumed())));
    return {};
  }

  const Content& c_;
};

}  // namespace

// The returned deserializer keeps a reference to content, so the caller must keep content alive as
// long as the deserializer is in use.
std::unique_ptr<Deserializer> content_deserializer(const Content& content) {
  return std::make_unique<ContentDeserializer>(content);
}

}  // namespace tarnwick::json
