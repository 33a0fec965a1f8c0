/*
 * Reads the Test variant from JSON in its adjacently tagged shape and renders tests as debug text.
 * A test arrives either as an object or as a two-element array of tag and parameters. In the
 * object, the type member names the kind and the content member holds that kind's parameters; the
 * two may come in either order, and other members are ignored. The tag's position in kTestTags
 * picks a parameter reader in read_params, and as_test wraps that reader's result in Test::Params.
 * Each parameter record is read through reading::record, using a field table whose positions match
 * the callback's switch cases.
 */
#include "runtime/src/models/service_config/test.hpp"

#include <array>
#include <memory>

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// Positions must follow Test::Kind, because read_params casts a matched index to the enum and
// kind_name indexes by it; a tag inserted out of order would read the wrong parameter record.
constexpr std::array<std::string_view, 6> kTestTags = {"IcmpPing", "TcpPing", "HttpGet",
                                                       "VoipMos", "DeviceGatewayConnectivity", "Iperf3"};
constexpr std::string_view kTestExpecting = "adjacently tagged enum Test";
constexpr std::string_view kTagKey = "type";
constexpr std::string_view kContentKey = "content";

constexpr json::FieldSpec kPortFields[] = {{"port"}};
// The position of each entry is the index passed to the record callback. The entries marked false
// line up with the optional members path, host and target_bandwidth.
constexpr json::FieldSpec kHttpGetFields[] = {
    {"secure"}, {"port"}, {"path", false}, {"validate_status_code"}, {"validate_ssl_cert"}};
constexpr json::FieldSpec kGatewayFields[] = {{"url"}};
constexpr json::FieldSpec kIperf3Fields[] = {
    {"host", false},     {"protocol"},          {"direction"},
    {"port_start"},      {"port_end"},          {"target_bandwidth", false},
    {"window_size_kbyte"}, {"test_time_seconds"}, {"parallel_streams"}};

// Shared by the two records whose only member is a 16-bit port; with a single field, the callback
// ignores the index.
template <class P>
json::Result<P> read_port_record(json::Deserializer& d, std::string_view name) {
  return reading::record<P>(d, name, kPortFields, [](P& out, std::size_t, json::Deserializer& v) {
    return json::store(out.port, json::read_integer<std::uint16_t>(v));
  });
}

template <class P>
json::Result<Test> as_test(json::Result<P> params) {
  if (!params) return std::unexpected(std::move(params.error()));
  return Test{Test::Params{std::move(*params)}};
}

json::Result<Test> read_params(std::size_t kind, json::Deserializer& d) {
  switch (static_cast<Test::Kind>(kind)) {
    case Test::Kind::IcmpPing: return as_test(IcmpPingParams::read(d));
    case Test::Kind::TcpPing: return as_test(TcpPingParams::read(d));
    case Test::Kind::HttpGet: return as_test(HttpGetParams::read(d));
    case Test::Kind::VoipMos: return as_test(VoipMosParams::read(d));
    case Test::Kind::DeviceGatewayConnectivity: return as_test(DeviceGatewayConnectivityParams::read(d));
    case Test::Kind::Iperf3: return as_test(Iperf3Params::read(d));
  }
  // Reached only for an index outside the six enumerators.
  return std::unexpected(json::custom("unreachable test kind"));
}

enum class Relevant { None, Tag, Content };

// The next member that is the tag or the content; all others are skipped with their values.
json::Result<Relevant> next_relevant_key(json::MapAccess& map) {
  // Unrelated members are consumed key and value together, so {"note": 1, "type": "TcpPing", ...}
  // reads as if the note were absent.
  for (;;) {
    auto key = map.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return Relevant::None;
    if (**key == kTagKey) return Relevant::Tag;
    if (**key == kContentKey) return Relevant::Content;
    auto skipped = map.skip_value();
    if (!skipped) return std::unexpected(std::move(skipped.error()));
  }
}

// After a complete test only other members may follow.
json::Status no_more_relevant_keys(json::MapAccess& map) {
  // Draining the rest of the object here is what makes a second type or content member, found
  // after a full test was read, into a duplicate-field error.
  auto next = next_relevant_key(map);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Relevant::Tag) return std::unexpected(json::duplicate_field(kTagKey));
  if (*next == Relevant::Content) return std::unexpected(json::duplicate_field(kContentKey));
  return {};
}

}  // namespace

std::string_view kind_name(Test::Kind kind) { return kTestTags[static_cast<std::size_t>(kind)]; }

json::Result<IcmpPingParams> IcmpPingParams::read(json::Deserializer& d) {
  // IcmpPing has no parameters, so its record is read with an empty field table and a callback
  // that stores nothing.
  return reading::record<IcmpPingParams>(d, "IcmpPingParams", std::span<const json::FieldSpec>{},
                                         [](IcmpPingParams&, std::size_t, json::Deserializer&) -> json::Status {
                                           return {};
                                         });
}

json::Result<TcpPingParams> TcpPingParams::read(json::Deserializer& d) {
  return read_port_record<TcpPingParams>(d, "TcpPingParams");
}

json::Result<VoipMosParams> VoipMosParams::read(json::Deserializer& d) {
  return read_port_record<VoipMosParams>(d, "VoipMosParams");
}

json::Result<HttpGetParams> HttpGetParams::read(json::Deserializer& d) {
  return reading::record<HttpGetParams>(
      d, "HttpGetParams", kHttpGetFields, [](HttpGetParams& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.secure, reading::boolean(v));
          case 1: return json::store(out.port, json::read_integer<std::uint16_t>(v));
          case 2: return json::store(out.path, reading::optional_text(v));
          case 3: return json::store(out.validate_status_code, reading::boolean(v));
          case 4: return json::store(out.validate_ssl_cert, reading::boolean(v));
        }
        return {};
      });
}

json::Result<DeviceGatewayConnectivityParams> DeviceGatewayConnectivityParams::read(json::Deserializer& d) {
  return reading::record<DeviceGatewayConnectivityParams>(
      d, "DeviceGatewayConnectivityParams", kGatewayFields,
      [](DeviceGatewayConnectivityParams& out, std::size_t, json::Deserializer& v) {
        return json::store(out.url, reading::text(v));
      });
}

json::Result<Iperf3Params> Iperf3Params::read(json::Deserializer& d) {
  return reading::record<Iperf3Params>(
      d, "Iperf3Params", kIperf3Fields, [](Iperf3Params& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.host, reading::optional_text(v));
          case 1: return json::store(out.protocol, reading::text(v));
          case 2: return json::store(out.direction, reading::text(v));
          case 3: return json::store(out.port_start, json::read_integer<std::uint16_t>(v));
          case 4: return json::store(out.port_end, json::read_integer<std::uint16_t>(v));
          // target_bandwidth is optional and is read as a 32-bit integer when present.
          // parallel_streams is read as an 8-bit unsigned integer.
          case 5: return json::store(out.target_bandwidth, reading::optional_integer<std::uint32_t>(v));
          case 6: return json::store(out.window_size_kbyte, json::read_integer<std::uint32_t>(v));
          case 7: return json::store(out.test_time_seconds, json::read_integer<std::uint32_t>(v));
          case 8: return json::store(out.parallel_streams, json::read_integer<std::uint8_t>(v));
        }
        return {};
      });
}

// The tag and the content may come in either order; a content that comes first is held whole until
// the tag says which parameter record it is.
json::Result<Test> Test::read(json::Deserializer& d) {
  std::optional<Test> out;
  // Builds a tag visitor bound to the caller's optional, so both key orders share one way of
  // reading the tag. The optional must outlive the returned visitor, and each use below meets this
  // by calling the visitor at once.
  auto read_tag = [&](std::optional<std::size_t>& tag) {
    return [&tag](json::Deserializer& e) -> json::Status {
      auto t = e.read_unit_enum(kTestTags);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
      return {};
    };
  };
  auto visit_map = [&](json::MapAccess& map) -> json::Status {
    auto first = next_relevant_key(map);
    if (!first) return std::unexpected(std::move(first.error()));
    std::optional<std::size_t> tag;
    // An object with neither member, or with only unrelated members, is reported as missing the
    // tag.
    if (*first == Relevant::None) return std::unexpected(json::missing_field(kTagKey));
    // When the tag comes first, the content can go straight to the chosen parameter reader without
    // buffering. tag is set here, because a failed tag read returns before tag is dereferenced.
    if (*first == Relevant::Tag) {
      auto st = map.next_value(read_tag(tag));
      if (!st) return st;
      auto second = next_relevant_key(map);
      if (!second) return std::unexpected(std::move(second.error()));
      // A repeated tag before any content is a duplicate, and no content at all is a missing
      // field.
      if (*second == Relevant::Tag) return std::unexpected(json::duplicate_field(kTagKey));
      if (*second == Relevant::None) return std::unexpected(json::missing_field(kContentKey));
      st = map.next_value([&](json::Deserializer& e) -> json::Status {
        auto t = read_params(*tag, e);
        if (!t) return std::unexpected(std::move(t.error()));
        out = std::move(*t);
        return {};
      });
      if (!st) return st;
      return no_more_relevant_keys(map);
    }
    // When the content comes first, the parameters cannot be read yet, so the value is captured
    // whole as json::Content and replayed through content_deserializer once the tag is known.
    // Example: {"content": {"port": 443}, "type": "TcpPing"} buffers the port object, reads tag
    // index 1, then reads TcpPingParams from the buffer.
    json::Content content;
    auto st = map.next_value([&](json::Deserializer& e) -> json::Status {
      auto c = e.read_content();
      if (!c) return std::unexpected(std::move(c.error()));
      content = std::move(*c);
      return {};
    });
    if (!st) return st;
    auto second = next_relevant_key(map);
    if (!second) return std::unexpected(std::move(second.error()));
    // A second content before the tag is a duplicate, and a content with no tag is a missing tag.
    if (*second == Relevant::Content) return std::unexpected(json::duplicate_field(kContentKey));
    if (*second == Relevant::None) return std::unexpected(json::missing_field(kTagKey));
    st = map.next_value(read_tag(tag));
    if (!st) return st;
    auto held = json::content_deserializer(content);
    auto t = read_params(*tag, *held);
    if (!t) return std::unexpected(std::move(t.error()));
    out = std::move(*t);
    return no_more_relevant_keys(map);
  };
  // The array form is exactly [tag, parameters] by position, and a missing element reports the
  // count read so far, 0 or 1. The tag goes through reading::variant_identifier against the same
  // tag table.
  auto visit_seq = [&](json::SeqAccess& seq) -> json::Status {
    std::optional<std::size_t> tag;
    auto first = seq.next_element([&](json::Deserializer& e) -> json::Status {
      auto t = reading::variant_identifier(e, kTestTags);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
      return {};
    });
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(json::invalid_length(0, kTestExpecting));
    auto second = seq.next_element([&](json::Deserializer& e) -> json::Status {
      // tag is set here, because a failed first element returns before this runs.
      auto t = read_params(*tag, e);
      if (!t) return std::unexpected(std::move(t.error()));
      out = std::move(*t);
      return {};
    });
    if (!second) return std::unexpected(std::move(second.error()));
    if (!*second) return std::unexpected(json::invalid_length(1, kTestExpecting));
    return {};
  };
  auto st = d.read_struct(kTestExpecting, json::Forms::ObjectOrArray, visit_map, visit_seq);
  if (!st) return std::unexpected(std::move(st.error()));
  // Every visitor path that returns success has set out, so this dereference follows from a
  // successful read_struct.
  return std::move(*out);
}

std::string debug_text(const IcmpPingParams&) { return debug::Struct("IcmpPingParams").finish(); }

std::string debug_text(const TcpPingParams& v) {
  return debug::Struct("TcpPingParams").field("port", std::to_string(v.port)).finish();
}

std::string debug_text(const VoipMosParams& v) {
  return debug::Struct("VoipMosParams").field("port", std::to_string(v.port)).finish();
}

std::string debug_text(const HttpGetParams& v) {
  return debug::Struct("HttpGetParams")
      .field("secure", debug::boolean(v.secure))
      .field("port", std::to_string(v.port))
      .field("path", rendering::optional_text(v.path))
      .field("validate_status_code", debug::boolean(v.validate_status_code))
      .field("validate_ssl_cert", debug::boolean(v.validate_ssl_cert))
      .finish();
}

std::string debug_text(const DeviceGatewayConnectivityParams& v) {
  return debug::Struct("DeviceGatewayConnectivityParams").field("url", rendering::text(v.url)).finish();
}

std::string debug_text(const Iperf3Params& v) {
  return debug::Struct("Iperf3Params")
      .field("host", rendering::optional_text(v.host))
      .field("protocol", rendering::text(v.protocol))
      .field("direction", rendering::text(v.direction))
      .field("port_start", std::to_string(v.port_start))
      .field("port_end", std::to_string(v.port_end))
      .field("target_bandwidth", rendering::optional_integer(v.target_bandwidth))
      .field("window_size_kbyte", std::to_string(v.window_size_kbyte))
      .field("test_time_seconds", std::to_string(v.test_time_seconds))
      .field("parallel_streams", std::to_string(static_cast<unsigned>(v.parallel_streams)))
      .finish();
}

std::string debug_text(const Test& v) {
  // Renders the active parameter record with its own overload, then wraps the result in a tuple
  // named by the test's kind tag.
  const std::string inner = std::visit([](const auto& p) { return debug_text(p); }, v.params);
  return debug::tuple(kind_name(v.kind()), {inner});
}

}  // namespace tarnwick
