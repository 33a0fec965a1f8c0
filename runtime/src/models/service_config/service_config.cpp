/*
 * Reads a monitored service's configuration from JSON and renders it as debug text.
 * ServiceConfig::read and CommonParams::read hand a field table and an index-keyed callback to
 * reading::record, which routes each member to the matching reader. Tests go through Test's own
 * reader, and the optional pacing values go through Duration::read. Duration is read by hand from
 * an object or a two-element array, then normalised so its nanoseconds stay below one second.
 * Service categories travel as upper-case wire text and print as their enumerator names.
 */
#include "runtime/src/models/service_config/service_config.hpp"

#include <array>
#include <limits>

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// Both tables are indexed by the ServiceCategory value, so their order must follow the enum, with
// Internal first and External second; read_service_category casts a matched index straight back to
// the enum.
constexpr std::array<std::string_view, 2> kCategoryWire = {"INTERNAL", "EXTERNAL"};
constexpr std::array<std::string_view, 2> kCategoryNames = {"Internal", "External"};

constexpr std::array<std::string_view, 2> kDurationKeys = {"secs", "nanos"};
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The position of each entry is the index the field callback switches on, so moving an entry
// without moving its case would store a value into the wrong member. The entries marked false line
// up with the optional members.
constexpr json::FieldSpec kCommonFields[] = {{"service_category"}, {"host"}, {"path_analysis", false}};
constexpr json::FieldSpec kServiceConfigFields[] = {
    {"common"}, {"tests_for_service"}, {"service_test_interval", false}, {"service_test_period", false}};

// Carries whole seconds out of the nanoseconds, refusing a count of seconds beyond 64 bits.
json::Result<Duration> normalised(std::uint64_t secs, std::uint32_t nanos) {
  // A uint32 holds at most about 4.29 billion nanoseconds, so the carry is between 0 and 4.
  // Example: secs 5 and nanos 2,500,000,000 give a carry of 2 and Duration{7, 500,000,000}.
  const std::uint64_t carry = nanos / kNanosPerSecond;
  // The test subtracts from the maximum so that the check itself cannot overflow; secs at the
  // maximum with nanos of one second or more is refused.
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected(json::custom("overflow deserializing Duration"));
  return Duration{secs + carry, nanos % kNanosPerSecond};
}

}  // namespace

std::string_view wire_text(ServiceCategory c) { return kCategoryWire[static_cast<std::size_t>(c)]; }

json::Result<ServiceCategory> read_service_category(json::Deserializer& d) {
  auto index = d.read_unit_enum(kCategoryWire);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ServiceCategory>(*index);
}

// Unlike the configuration records, a duration refuses keys it does not know, and its array form
// is judged against the bare record name.
json::Result<Duration> Duration::read(json::Deserializer& d) {
  // Names the record in errors for both forms, including the invalid-length errors of the array
  // form.
  constexpr std::string_view expecting = "struct Duration";
  std::optional<Duration> out;
  auto visit_map = [&](json::MapAccess& map) -> json::Status {
    std::optional<std::uint64_t> secs;
    std::optional<std::uint32_t> nanos;
    for (;;) {
      auto key = map.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      json::Status st;
      if (**key == kDurationKeys[0]) {
        // A key seen a second time is refused before its second value is read.
        if (secs) return std::unexpected(json::duplicate_field(kDurationKeys[0]));
        st = map.next_value([&](json::Deserializer& v) -> json::Status {
          auto n = json::read_integer<std::uint64_t>(v);
          if (!n) return std::unexpected(std::move(n.error()));
          secs = *n;
          return {};
        });
      } else if (**key == kDurationKeys[1]) {
        if (nanos) return std::unexpected(json::duplicate_field(kDurationKeys[1]));
        st = map.next_value([&](json::Deserializer& v) -> json::Status {
          auto n = json::read_integer<std::uint32_t>(v);
          if (!n) return std::unexpected(std::move(n.error()));
          nanos = *n;
          return {};
        });
      } else {
        // Any other key fails the whole read, even when its value is valid.
        return std::unexpected(json::unknown_field(**key, kDurationKeys));
      }
      if (!st) return st;
    }
    // Both members are required in the object form, and normalisation runs only after both are
    // present.
    if (!secs) return std::unexpected(json::missing_field(kDurationKeys[0]));
    if (!nanos) return std::unexpected(json::missing_field(kDurationKeys[1]));
    auto v = normalised(*secs, *nanos);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  };
  auto visit_seq = [&](json::SeqAccess& seq) -> json::Status {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    // The array form takes secs and then nanos by position; a missing element reports how many
    // were read, 0 or 1, against the record name.
    auto more = seq.next_element([&](json::Deserializer& v) { return json::store(secs, json::read_integer<std::uint64_t>(v)); });
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(json::invalid_length(0, expecting));
    more = seq.next_element([&](json::Deserializer& v) { return json::store(nanos, json::read_integer<std::uint32_t>(v)); });
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(json::invalid_length(1, expecting));
    auto v = normalised(secs, nanos);
    if (!v) return std::unexpected(std::move(v.error()));
    out = *v;
    return {};
  };
  // read_struct dispatches to visit_map or visit_seq by the JSON form. Each visitor sets out on
  // every path that returns success, and the dereference below relies on that.
  auto st = d.read_struct(expecting, json::Forms::ObjectOrArray, visit_map, visit_seq);
  if (!st) return std::unexpected(std::move(st.error()));
  return *out;
}

json::Result<CommonParams> CommonParams::read(json::Deserializer& d) {
  return reading::record<CommonParams>(
      d, "CommonParams", kCommonFields, [](CommonParams& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.service_category, read_service_category(v));
          case 1: return json::store(out.host, reading::text(v));
          case 2: return json::store(out.path_analysis, reading::optional_of<PathAnalysisConfig>(v));
        }
        return {};
      });
}

json::Result<ServiceConfig> ServiceConfig::read(json::Deserializer& d) {
  return reading::record<ServiceConfig>(
      d, "ServiceConfig", kServiceConfigFields,
      [](ServiceConfig& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.common, CommonParams::read(v));
          case 1: return json::store(out.tests_for_service, reading::list_of<Test>(v));
          case 2: return json::store(out.service_test_interval, reading::optional_of<Duration>(v));
          case 3: return json::store(out.service_test_period, reading::optional_of<Duration>(v));
        }
        return {};
      });
}

// Prints the enumerator name, such as Internal, unlike the upper-case INTERNAL of wire_text.
std::string debug_text(ServiceCategory v) { return std::string(kCategoryNames[static_cast<std::size_t>(v)]); }

std::string debug_text(const Duration& v) { return debug::duration(v.secs, v.nanos); }

std::string debug_text(const CommonParams& v) {
  return debug::Struct("CommonParams")
      .field("service_category", debug_text(v.service_category))
      .field("host", rendering::text(v.host))
      .field("path_analysis", debug::option(v.path_analysis, [](const auto& p) { return debug_text(p); }))
      .finish();
}

std::string debug_text(const ServiceConfig& v) {
  auto duration = [](const Duration& x) { return debug_text(x); };
  return debug::Struct("ServiceConfig")
      .field("common", debug_text(v.common))
      .field("tests_for_service", debug::list_of(v.tests_for_service, [](const Test& t) { return debug_text(t); }))
      .field("service_test_interval", debug::option(v.service_test_interval, duration))
      .field("service_test_period", debug::option(v.service_test_period, duration))
      .finish();
}

}  // namespace tarnwick
