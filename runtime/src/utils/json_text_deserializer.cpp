// The deserializer over JSON text: values read straight from the text as the record readers ask
// for them, containers entered and closed, and the whole-document rule (nothing after the value).
#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_text_reader.hpp"
#include "runtime/src/utils/json_value.hpp"

namespace tarnwick::json {

namespace {

using text::Code;
using text::TextReader;

class TextDeserializer;

class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextReader& r) : r_(r) {}
  Result<bool> next_element(ValueFn read) override;

 private:
  TextReader& r_;
  bool first_ = true;
};

class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextReader& r) : r_(r) {}
  Result<std::optional<std::string>> next_key() override {
    auto c = r_.parse_whitespace();
    if (c && *c == '}') return std::optional<std::string>{};
    if (c && *c == ',' && !first_) {
      r_.eat();
      c = r_.parse_whitespace();
    } else if (c) {
      if (first_) {
        first_ = false;
      } else {
        return std::unexpected(r_.peek_error(Code::ExpectedObjectCommaOrEnd));
      }
    } else {
      return std::unexpected(r_.peek_error(Code::EofWhileParsingObject));
    }
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
      r_.eat();
      auto s = r_.parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return std::optional<std::string>{std::move(*s)};
    }
    if (*c == '}') return std::unexpected(r_.peek_error(Code::TrailingComma));
    return std::unexpected(r_.peek_error(Code::KeyMustBeAString));
  }
  Status next_value(ValueFn read) override;

 private:
  TextReader& r_;
  bool first_ = true;
};

// Runs a visitor inside a container and then closes the container, as the reference reader does:
// the container is closed even when the visitor failed, which moves the position that an
// unpositioned visitor error receives past the closing bracket.
template <class Visit, class End>
Status enter_container(TextReader& r, Visit&& visit, End&& end) {
  TARNWICK_JSON_TRY(r.enter());
  r.eat();
  Status ret = visit();
  r.leave();
  Status closed = end();
  if (!ret) return ret;
  if (!closed) return closed;
  return {};
}

// Reads one value of any kind into a tree that `tree` builds: the buffered Content, or a
// json::Value whose cost is counted. One reader for both, so both fail with the same errors at the
// same positions. A Tree gives the node type and makes nodes of scalars (null, boolean, number,
// string) and of containers (seq, map), and adds elements (push) and members (insert); any of them
// may refuse with an error that ends the read. A container the read gave up on is discarded.
template <class Tree>
Result<typename Tree::Node> read_tree(TextReader& r, Tree& tree) {
  using Node = typename Tree::Node;
  // A container once read: its node, or the error positioned where reading stopped.
  const auto filled = [&](Status st, Result<Node>& out) -> Result<Node> {
    if (st) return std::move(out);
    tree.discard(*out);
    return std::unexpected(r.fix(std::move(st.error())));
  };
  auto c = r.parse_whitespace();
  if (!c) return std::unexpected(r.peek_error(Code::EofWhileParsingValue));
  switch (*c) {
    case 'n':
      r.eat();
      TARNWICK_JSON_TRY(r.parse_ident("ull"));
      return tree.null();
    case 't':
    case 'f':
      r.eat();
      TARNWICK_JSON_TRY(r.parse_ident(*c == 't' ? "rue" : "alse"));
      return tree.boolean(*c == 't');
    case '"': {
      r.eat();
      auto s = r.parse_str();
      if (!s) return std::unexpected(std::move(s.error()));
      return tree.string(std::move(*s));
    }
    case '[': {
      auto out = tree.seq();
      if (!out) return out;
      return filled(enter_container(
          r,
          [&]() -> Status {
            TextSeqAccess seq(r);
            for (;;) {
              auto more = seq.next_element([&](Deserializer&) -> Status {
                auto v = read_tree(r, tree);
                if (!v) return std::unexpected(std::move(v.error()));
                return tree.push(*out, std::move(*v));
              });
              if (!more) return std::unexpected(std::move(more.error()));
              if (!*more) return {};
            }
          },
          [&] { return r.end_seq(); }), out);
    }
    case '{': {
      auto out = tree.map();
      if (!out) return out;
      return filled(enter_container(
          r,
          [&]() -> Status {
            TextMapAccess map(r);
            for (;;) {
              auto key = map.next_key();
              if (!key) return std::unexpected(std::move(key.error()));
              if (!*key) return {};
              TARNWICK_JSON_TRY(map.next_value([&](Deserializer&) -> Status {
                auto v = read_tree(r, tree);
                if (!v) return std::unexpected(std::move(v.error()));
                return tree.insert(*out, std::move(**key), std::move(*v));
              }));
            }
          },
          [&] { return r.end_map(); }), out);
    }
    default:
      break;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    bool positive = *c != '-';
    if (!positive) r.eat();
    auto n = r.parse_integer(positive);
    if (!n) return std::unexpected(std::move(n.error()));
    return tree.number(*n);
  }
  return std::unexpected(r.peek_error(Code::ExpectedSomeValue));
}

// The buffered form of a value, in document order, repeated names kept.
struct ContentTree {
  using Node = Content;
  static Content of(Content::Kind kind) {
    Content c;
    c.kind = kind;
    return c;
  }
  Result<Content> null() { return Content{}; }
  Result<Content> boolean(bool b) {
    Content c = of(Content::Kind::Bool);
    c.boolean = b;
    return c;
  }
  Result<Content> number(const Number& n) {
    Content c;
    switch (n.kind) {
      case Number::Kind::Unsigned: c.kind = Content::Kind::Unsigned; c.u = n.u; break;
      case Number::Kind::Signed: c.kind = Content::Kind::Signed; c.i = n.i; break;
      case Number::Kind::Float: c.kind = Content::Kind::Float; c.f = n.f; break;
    }
    return c;
  }
  Result<Content> string(std::string s) {
    Content c = of(Content::Kind::String);
    c.string = std::move(s);
    return c;
  }
  Result<Content> seq() { return of(Content::Kind::Seq); }
  Result<Content> map() { return of(Content::Kind::Map); }
  Status push(Content& seq, Content v) {
    seq.seq.push_back(std::move(v));
    return {};
  }
  void discard(Content&) {}
  Status insert(Content& map, std::string key, Content v) {
    Content name = of(Content::Kind::String);
    name.string = std::move(key);
    map.map.emplace_back(std::move(name), std::move(v));
    return {};
  }
};

// A json::Value tree whose every part is charged to the reader's cost limit before it is made, at
// the figures json_value.hpp gives. An array is charged for the slots it has room for, so its spare
// room counts too, and while it grows for both its old and its new storage, which are held at once
// for a moment. It grows by doubling, or by what the limit still allows.
struct ValueTree {
  using Node = Value;
  TextReader& r;

  Result<Value> null() { return Value(nullptr); }
  Result<Value> boolean(bool b) { return Value(b); }
  Result<Value> number(const Number& n) {
    switch (n.kind) {
      case Number::Kind::Unsigned: return Value(n.u);
      case Number::Kind::Signed: return Value(n.i);
      case Number::Kind::Float: break;
    }
    return Value(n.f);
  }
  // Its bytes were charged as they were read.
  Result<Value> string(std::string s) {
    TARNWICK_JSON_TRY(r.charge(kStringCost));
    return Value(std::move(s));
  }
  Result<Value> seq() {
    TARNWICK_JSON_TRY(r.charge(kArrayCost));
    return Value::array();
  }
  Result<Value> map() {
    TARNWICK_JSON_TRY(r.charge(kObjectCost));
    return Value::object();
  }
  Status push(Value& seq, Value v) {
    auto& items = seq.get_ref<Value::array_t&>();
    if (items.size() == items.capacity()) {
      const std::size_t held = items.capacity();
      const std::size_t grown = std::min(std::max<std::size_t>(4, held * 2), r.cost_room() / kArraySlotCost);
      if (auto st = r.charge(std::max(grown, held + 1) * kArraySlotCost); !st) {
        release(v);
        return st;
      }
      items.reserve(grown);
      r.refund(held * kArraySlotCost);
    }
    items.push_back(std::move(v));
    return {};
  }
  void discard(Value& v) { release(v); }
  // A repeated name replaces the earlier value; what that value cost stays charged.
  Status insert(Value& map, std::string key, Value v) {
    if (auto st = r.charge(kMemberCost); !st) {
      release(v);
      return st;
    }
    map.get_ref<Value::object_t&>().insert_or_assign(std::move(key), std::move(v));
    return {};
  }
};

class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(TextReader& r) : r_(r) {}

  Result<bool> read_bool() override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == 't') {
      r_.eat();
      TARNWICK_JSON_TRY(r_.parse_ident("rue"));
      return true;
    }
    if (*c == 'f') {
      r_.eat();
      TARNWICK_JSON_TRY(r_.parse_ident("alse"));
      return false;
    }
    return std::unexpected(r_.peek_invalid_type("a boolean"));
  }

  Result<std::string> read_string(std::string_view expecting) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
      r_.eat();
      return r_.parse_str();
    }
    return std::unexpected(r_.peek_invalid_type(expecting));
  }

  Result<Number> read_number(std::string_view expecting) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '-') {
      r_.eat();
      return r_.parse_integer(false);
    }
    if (*c >= '0' && *c <= '9') return r_.parse_integer(true);
    return std::unexpected(r_.peek_invalid_type(expecting));
  }

  Result<bool> read_null_for_option() override {
    auto c = r_.parse_whitespace();
    if (c && *c == 'n') {
      r_.eat();
      TARNWICK_JSON_TRY(r_.parse_ident("ull"));
      return true;
    }
    return false;
  }

  Status read_struct(std::string_view expecting, Forms forms, FunctionRef<Status(MapAccess&)> visit_map,
                     FunctionRef<Status(SeqAccess&)> visit_seq) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    Status value;
    if (*c == '[' && forms == Forms::ObjectOrArray) {
      value = enter_container(
          r_, [&] { TextSeqAccess seq(r_); return visit_seq(seq); }, [&] { return r_.end_seq(); });
    } else if (*c == '{') {
      value = enter_container(
          r_, [&] { TextMapAccess map(r_); return visit_map(map); }, [&] { return r_.end_map(); });
    } else {
      return std::unexpected(r_.peek_invalid_type(expecting));
    }
    if (!value) return std::unexpected(r_.fix(std::move(value.error())));
    return {};
  }

  Status read_seq(std::string_view expecting, FunctionRef<Status(SeqAccess&)> visit) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c != '[') return std::unexpected(r_.peek_invalid_type(expecting));
    Status value = enter_container(
        r_, [&] { TextSeqAccess seq(r_); return visit(seq); }, [&] { return r_.end_seq(); });
    if (!value) return std::unexpected(r_.fix(std::move(value.error())));
    return {};
  }

  Status read_map(std::string_view expecting, FunctionRef<Status(MapAccess&)> visit) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c != '{') return std::unexpected(r_.peek_invalid_type(expecting));
    Status value = enter_container(
        r_, [&] { TextMapAccess map(r_); return visit(map); }, [&] { return r_.end_map(); });
    if (!value) return std::unexpected(r_.fix(std::move(value.error())));
    return {};
  }

  // A unit variant is a tagged one whose payload, when written as an object, is null.
  Result<std::size_t> read_unit_enum(std::span<const std::string_view> variants) override {
    std::size_t index = 0;
    Status read = read_tagged_enum(variants, "variant identifier", [&](std::size_t i, Deserializer* payload) -> Status {
      index = i;
      if (!payload) return {};
      return read_unit();
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return index;
  }

  Status read_tagged_enum(std::span<const std::string_view> variants, std::string_view expecting,
                          FunctionRef<Status(std::size_t, Deserializer*)> visit) override {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == '"') {
      auto variant = read_variant(variants, expecting);
      if (!variant) return std::unexpected(std::move(variant.error()));
      return visit(*variant, nullptr);
    }
    if (*c != '{') return std::unexpected(r_.peek_error(Code::ExpectedSomeValue));
    TARNWICK_JSON_TRY(r_.enter());
    r_.eat();
    auto variant = read_variant(variants, expecting);
    if (!variant) return std::unexpected(std::move(variant.error()));
    TARNWICK_JSON_TRY(r_.parse_object_colon());
    TextDeserializer payload(r_);
    TARNWICK_JSON_TRY(visit(*variant, &payload));
    r_.leave();
    auto close = r_.parse_whitespace();
    if (!close) return std::unexpected(r_.error(Code::EofWhileParsingObject));
    if (*close != '}') return std::unexpected(r_.error(Code::ExpectedSomeValue));
    r_.eat();
    return {};
  }

  Result<Content> read_content() override {
    ContentTree tree;
    return read_tree(r_, tree);
  }

  Status skip_value() override { return r_.ignore_value(); }

  Error fix_position(Error e) const override { return r_.fix(std::move(e)); }

 private:
  // A variant name read as an identifier: a string that must name one of the variants.
  Result<std::size_t> read_variant(std::span<const std::string_view> variants,
                                   std::string_view expecting = "variant identifier") {
    auto name = read_string(expecting);
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = variant_index(*name, variants);
    if (!index) return std::unexpected(r_.fix(std::move(index.error())));
    return *index;
  }

  Status read_unit() {
    auto c = r_.parse_whitespace();
    if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
    if (*c == 'n') {
      r_.eat();
      return r_.parse_ident("ull");
    }
    return std::unexpected(r_.peek_invalid_type("unit"));
  }

  TextReader& r_;
};

Result<bool> TextSeqAccess::next_element(ValueFn read) {
  auto c = r_.parse_whitespace();
  if (c && *c == ']') return false;
  if (c && *c == ',' && !first_) {
    r_.eat();
    c = r_.parse_whitespace();
  } else if (c) {
    if (first_) {
      first_ = false;
    } else {
      return std::unexpected(r_.peek_error(Code::ExpectedListCommaOrEnd));
    }
  } else {
    return std::unexpected(r_.peek_error(Code::EofWhileParsingList));
  }
  if (!c) return std::unexpected(r_.peek_error(Code::EofWhileParsingValue));
  if (*c == ']') return std::unexpected(r_.peek_error(Code::TrailingComma));
  TextDeserializer d(r_);
  TARNWICK_JSON_TRY(read(d));
  return true;
}

Status TextMapAccess::next_value(ValueFn read) {
  TARNWICK_JSON_TRY(r_.parse_object_colon());
  TextDeserializer d(r_);
  return read(d);
}

}  // namespace

Status read_document(std::string_view text, ValueFn read) {
  TextReader reader(text);
  TextDeserializer d(reader);
  TARNWICK_JSON_TRY(read(d));
  if (reader.parse_whitespace()) return std::unexpected(reader.peek_error(Code::TrailingCharacters));
  return {};
}

Result<Value> read_value(std::string_view text, std::size_t max_cost) {
  TextReader reader(text);
  reader.limit_cost(max_cost);
  ValueTree tree{reader};
  auto value = read_tree(reader, tree);
  if (!value) return value;
  if (reader.parse_whitespace()) return std::unexpected(reader.peek_error(Code::TrailingCharacters));
  return value;
}

}  // namespace tarnwick::json
