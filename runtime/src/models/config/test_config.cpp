/*
 * Reads the test configuration records from JSON and renders them as debug text. TestConfigBase
 * reads its keys through a position-matched table and switch, including an optional
 * PathAnalysisConfig and an optional list of ConfigLimiter values. A ConfigLimiter is an
 * internally tagged union. reading::internally_tagged reads the "type" member wherever it stands
 * and buffers the other members. The tag then picks Frequency, Period or Unknown, and the buffered
 * members are read again as that variant's payload.
 */
#include "runtime/src/models/config/test_config.hpp"

#include <array>
#include <memory>

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

constexpr json::FieldSpec kPathAnalysisFields[] = {{"timeout", false}};

constexpr std::string_view kLimiterTag = "type";
// The tag names map to indices 0 and 1. kUnknownLimiter, one past them, is the catch-all index, so
// any other tag text selects Unknown instead of failing.
constexpr std::array<std::string_view, 2> kLimiterTags = {"frequency", "period"};
constexpr std::size_t kUnknownLimiter = 2;
constexpr json::FieldSpec kLimiterValueFields[] = {{"value"}};

constexpr json::FieldSpec kTestConfigFields[] = {
    {"service"},
    {"service_category"},
    {"service_test_title", false},
    {"error_on_status_code", false},
    {"target"},
    {"host", false},
    {"path", false},
    {"port", false},
    {"protocol", false},
    {"direction", false},
    {"port_start", false},
    {"port_end", false},
    {"window_size_kbyte", false},
    {"test_time_seconds", false},
    {"target_bandwidth", false},
    {"parallel_streams", false},
    {"size", false},
    {"type"},
    {"path_analysis", false},
    {"validate_ssl_certificate", false},
    {"limiters", false},
};

template <class V, class R>
json::Result<ConfigLimiter> limiter_value(json::Deserializer& d, std::string_view variant, R&& read_value) {
  // The payload table has the single key value, so the field index is ignored.
  auto v = reading::record<V>(d, variant, kLimiterValueFields, [&](V& out, std::size_t, json::Deserializer& e) {
    return json::store(out.value, read_value(e));
  });
  if (!v) return std::unexpected(std::move(v.error()));
  // The payload that was read is wrapped as its ConfigLimiter alternative:
  // {"type":"frequency","value":5} becomes Frequency with value 5.
  return ConfigLimiter{*v};
}

// Object members of an unknown limiter are skipped, so {"type":"burst","rate":3} reads as Unknown
// without error.
json::Status unit_payload(const json::Content& rest) {
  return reading::unit_variant(rest, "unit variant ConfigLimiter::Unknown");
}

}  // namespace

json::Result<PathAnalysisConfig> PathAnalysisConfig::read(json::Deserializer& d) {
  return reading::record<PathAnalysisConfig>(
      d, "PathAnalysisConfig", kPathAnalysisFields, [](PathAnalysisConfig& out, std::size_t, json::Deserializer& v) {
        return json::store(out.timeout, reading::optional_integer<std::uint32_t>(v));
      });
}

// The tag may stand anywhere among the members, so everything else is held until the object ends
// and then read as the named variant's payload.
json::Result<ConfigLimiter> ConfigLimiter::read(json::Deserializer& d) {
  // Because the members are buffered, {"value":2.5,"type":"period"} reads the same as when the tag
  // comes first.
  auto members = reading::internally_tagged(d, "ConfigLimiter", kLimiterTag, kLimiterTags, kUnknownLimiter);
  if (!members) return std::unexpected(std::move(members.error()));
  const json::Content& rest = members->rest;
  // Payload errors carry no position of their own; the enclosing list gives them one.
  auto payload = json::content_deserializer(rest);
  // Frequency takes a 64-bit signed integer and Period a double; both are read from the buffered
  // content, not from the live input.
  switch (members->tag) {
    case 0:
      return limiter_value<Frequency>(*payload, "variant ConfigLimiter::Frequency",
                                      [](json::Deserializer& e) { return json::read_integer<std::int64_t>(e); });
    case 1:
      return limiter_value<Period>(*payload, "variant ConfigLimiter::Period",
                                   [](json::Deserializer& e) { return json::read_f64(e); });
    default:
      break;
  }
  // Reached only for kUnknownLimiter, the catch-all index; the buffered members must still pass
  // unit_variant before Unknown is returned.
  auto unit = unit_payload(rest);
  if (!unit) return std::unexpected(std::move(unit.error()));
  return ConfigLimiter{Unknown{}};
}

json::Result<TestConfigBase> TestConfigBase::read(json::Deserializer& d) {
  using reading::optional_integer;
  using reading::optional_text;
  return reading::record<TestConfigBase>(
      d, "TestConfigBase", kTestConfigFields,
      [](TestConfigBase& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          // Several JSON keys differ from the member they fill: service goes to service_uid,
          // service_test_title to service_title, and error_on_status_code to validate_status_code.
          case 0: return json::store(out.service_uid, reading::text(v));
          case 1: return json::store(out.service_category, reading::text(v));
          case 2: return json::store(out.service_title, optional_text(v));
          case 3: return json::store(out.validate_status_code, reading::optional_boolean(v));
          case 4: return json::store(out.target, reading::text(v));
          case 5: return json::store(out.host, optional_text(v));
          case 6: return json::store(out.path, optional_text(v));
          // Integer widths are chosen through the type argument: 16 bits for the three ports, 32
          // for window size, test time and bandwidth, 8 for parallel_streams and 64 for size.
          case 7: return json::store(out.port, optional_integer<std::uint16_t>(v));
          case 8: return json::store(out.protocol, optional_text(v));
          case 9: return json::store(out.direction, optional_text(v));
          case 10: return json::store(out.port_start, optional_integer<std::uint16_t>(v));
          case 11: return json::store(out.port_end, optional_integer<std::uint16_t>(v));
          case 12: return json::store(out.window_size_kbyte, optional_integer<std::uint32_t>(v));
          case 13: return json::store(out.test_time_seconds, optional_integer<std::uint32_t>(v));
          case 14: return json::store(out.target_bandwidth, optional_integer<std::uint32_t>(v));
          case 15: return json::store(out.parallel_streams, optional_integer<std::uint8_t>(v));
          case 16: return json::store(out.size, optional_integer<std::uint64_t>(v));
          case 17: return json::store(out.type, reading::text(v));
          case 18: return json::store(out.path_analysis, reading::optional_of<PathAnalysisConfig>(v));
          case 19: return json::store(out.validate_ssl_certificate, reading::optional_boolean(v));
          case 20:
            // Limiters are optional. When present, every element is read by ConfigLimiter::read,
            // so an unknown tag yields an Unknown entry while a malformed known variant fails the
            // list.
            return json::store(out.limiters,
                               json::read_optional<std::vector<ConfigLimiter>>(
                                   v, [](json::Deserializer& e) { return reading::list_of<ConfigLimiter>(e); }));
        }
        return {};
      });
}

std::string debug_text(const PathAnalysisConfig& v) {
  return debug::Struct("PathAnalysisConfig").field("timeout", rendering::optional_integer(v.timeout)).finish();
}

std::string debug_text(const ConfigLimiter& v) {
  struct Render {
    // Each alternative is rendered by its own operator: Frequency with its integer, Period through
    // debug::f64, and Unknown as the bare name with no payload.
    std::string operator()(const ConfigLimiter::Frequency& f) const {
      return debug::Struct("Frequency").field("value", std::to_string(f.value)).finish();
    }
    std::string operator()(const ConfigLimiter::Period& p) const {
      return debug::Struct("Period").field("value", debug::f64(p.value)).finish();
    }
    std::string operator()(const ConfigLimiter::Unknown&) const { return "Unknown"; }
  };
  return std::visit(Render{}, v.value);
}

std::string debug_text(const TestConfigBase& v) {
  using rendering::optional_integer;
  using rendering::optional_text;
  return debug::Struct("TestConfigBase")
      .field("service_uid", rendering::text(v.service_uid))
      .field("service_category", rendering::text(v.service_category))
      .field("service_title", optional_text(v.service_title))
      .field("validate_status_code", rendering::optional_boolean(v.validate_status_code))
      .field("target", rendering::text(v.target))
      .field("host", optional_text(v.host))
      .field("path", optional_text(v.path))
      .field("port", optional_integer(v.port))
      .field("protocol", optional_text(v.protocol))
      .field("direction", optional_text(v.direction))
      .field("port_start", optional_integer(v.port_start))
      .field("port_end", optional_integer(v.port_end))
      .field("window_size_kbyte", optional_integer(v.window_size_kbyte))
      .field("test_time_seconds", optional_integer(v.test_time_seconds))
      .field("target_bandwidth", optional_integer(v.target_bandwidth))
      .field("parallel_streams", debug::option(v.parallel_streams,
                                               [](std::uint8_t n) { return std::to_string(static_cast<unsigned>(n)); }))
      .field("size", optional_integer(v.size))
      .field("type", rendering::text(v.type))
      .field("path_analysis", debug::option(v.path_analysis, [](const auto& p) { return debug_text(p); }))
      .field("validate_ssl_certificate", rendering::optional_boolean(v.validate_ssl_certificate))
      .field("limiters", debug::option(v.limiters, [](const std::vector<ConfigLimiter>& l) {
               // Present limiters render as a list of each entry's debug_text; absent ones take
               // debug::option's empty form.
               return debug::list_of(l, [](const ConfigLimiter& c) { return debug_text(c); });
             }))
      .finish();
}

}  // namespace tarnwick
