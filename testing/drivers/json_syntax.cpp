// json_syntax: runs JSON documents through our strict reader without any record, as a plain value
// (every level counted against the nesting limit) or as a skipped value (no limit), and prints one
// verdict per document: "OK" or "ERR <error text>". Same command line as the Rust reference
// json_syntax_ref, so the two outputs can be compared line by line.
//
// usage: json_syntax [--ignored-any] [--echo] [--hex] [FILE...]
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "runtime/src/utils/json_reader.hpp"
#include "runtime/src/utils/json_writer.hpp"
#include "testing/drivers/driver_io.hpp"

namespace {

using tarnwick::json::Content;

constexpr std::string_view kUsage = "json_syntax [--ignored-any] [--echo] [--hex] [FILE...]";

// Writes a buffered value the way a generic JSON value re-serialises: object members sorted by name,
// a repeated name keeping its last value.
void write_value(tarnwick::json::Writer& w, const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null: w.null(); break;
    case Content::Kind::Bool: w.boolean(c.boolean); break;
    case Content::Kind::Unsigned: w.u64(c.u); break;
    case Content::Kind::Signed: w.i64(c.i); break;
    case Content::Kind::Float: w.f64(c.f); break;
    case Content::Kind::String: w.string(c.string); break;
    case Content::Kind::Seq:
      w.begin_array();
      for (const auto& e : c.seq) write_value(w, e);
      w.end_array();
      break;
    case Content::Kind::Map: {
      std::map<std::string, const Content*> sorted;
      for (const auto& [k, v] : c.map) sorted[k.string] = &v;
      w.begin_object();
      for (const auto& [k, v] : sorted) {
        w.key(k);
        write_value(w, *v);
      }
      w.end_object();
      break;
    }
  }
}

std::string check(const std::string& doc, bool ignored_any, bool echo) {
  using namespace tarnwick::json;
  std::optional<Content> value;
  Status st = read_document(doc, [&](Deserializer& d) -> Status {
    if (ignored_any) return d.skip_value();
    auto c = d.read_content();
    if (!c) return std::unexpected(std::move(c.error()));
    value = std::move(*c);
    return {};
  });
  if (!st) return "ERR " + st.error().to_string();
  if (echo && value) {
    Writer w;
    write_value(w, *value);
    return "OK " + w.str();
  }
  return "OK";
}

}  // namespace

int main(int argc, char** argv) {
  bool ignored_any = false, echo = false, hex = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--ignored-any") ignored_any = true;
    else if (a == "--echo") echo = true;
    else if (a == "--hex") hex = true;
    else if (a.starts_with("-")) return tarnwick::testing::usage(kUsage);
    else files.emplace_back(a);
  }
  if (hex && !files.empty()) return tarnwick::testing::usage(kUsage);
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::cerr << "json_syntax: cannot read " << f << "\n";
        return 2;
      }
      std::cout << check(tarnwick::testing::read_all(in), ignored_any, echo) << "\n";
    }
  } else if (hex) {
    for (const auto& line : tarnwick::testing::read_lines(std::cin)) {
      auto doc = tarnwick::testing::from_hex(line);
      if (!doc) {
        std::cerr << "json_syntax: not a hex line: " << line << "\n";
        return 2;
      }
      std::cout << check(*doc, ignored_any, echo) << "\n";
    }
  } else {
    std::cout << check(tarnwick::testing::read_all(std::cin), ignored_any, echo) << "\n";
  }
  return 0;
}
