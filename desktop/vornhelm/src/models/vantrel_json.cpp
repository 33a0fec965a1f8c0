/*
 * Reads and writes the JSON forms of trace requests and results: config, next hop, paths, nodes,
 * correlation data, IP and MAC addresses, and durations. Each record reader pairs a table of field
 * names with a callback that json::read_record calls with the field's index into that table, and
 * the callback stores the decoded value into the matching member. Each writer emits the same keys
 * in the same order, so a record written here reads back here. Durations have two JSON forms that
 * must not be swapped: a {"secs","nanos"} object for the config timeout and a path's rtt, and a
 * plain number of seconds for a node's rtt and the trace's total_time. Enum names sit in arrays
 * whose positions equal the enum values, and both directions depend on that.
 */
#include "desktop/vornhelm/src/models/vantrel_json.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/src/utils/debug_text.hpp"

namespace vornhelm::models {

namespace {

// Position i is the name of MethodUsed value i: read_enum casts the matched index to the enum, and
// write_correlation indexes this array by the enum value, so the order must follow the enum's
// order.
constexpr std::array<std::string_view, 2> kMethods = {"Payload", "Header"};
// Indexed by IdentifierMatchState value in both directions, like kMethods, so the order must
// follow the enum.
constexpr std::array<std::string_view, 4> kStates = {"NotSent", "SentNotReceived", "Matched", "Mismatched"};
// Listed as the expected names in the error for an unknown key in a secs/nanos object.
constexpr std::array<std::string_view, 2> kDurationFields = {"secs", "nanos"};

// read_unit_enum returns the position of the matched name, and the cast turns it straight into E,
// so E's values must run 0..N-1 in the array's order.
template <class E, std::size_t N>
json::Result<E> read_enum(json::Deserializer& d, const std::array<std::string_view, N>& names) {
  auto index = d.read_unit_enum(names);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

json::Result<vantrel::MacAddress> read_mac(json::Deserializer& d) {
  auto text = d.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto mac = vantrel::parse_mac(*text);
  // A string that does not parse as a MAC reports the parser's message at the deserializer's
  // current position.
  if (!mac) return std::unexpected(d.fix_position(json::custom(mac.error())));
  return *mac;
}

// A node's rtt is in the number-of-seconds form, not secs/nanos, wrapped by read_optional.
json::Result<std::optional<vantrel::Duration>> read_optional_seconds(json::Deserializer& d) {
  return json::read_optional<vantrel::Duration>(d, read_seconds);
}

json::Result<vantrel::IdentifierMatches> read_identifier_matches(json::Deserializer& d) {
  // The callback's index follows this order: 0 is payload and 1 is header.
  static constexpr std::array<json::FieldSpec, 2> fields = {{{"payload"}, {"header"}}};
  vantrel::IdentifierMatches out;
  auto st = json::read_record(d, "IdentifierMatches", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    auto state = read_enum<vantrel::IdentifierMatchState>(v, kStates);
    if (!state) return std::unexpected(std::move(state.error()));
    (i == 0 ? out.payload : out.header) = *state;
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<vantrel::Node> read_node(json::Deserializer& d) {
  // The switch below relies on this order (0 ip_address through 5 correlation_context); reordering
  // the table means renumbering the cases as well.
  static constexpr std::array<json::FieldSpec, 6> fields = {{{"ip_address", false},
                                                             {"rtt", true},
                                                             {"ttl"},
                                                             {"sport", false},
                                                             {"dport", false},
                                                             {"correlation_context", false}}};
  vantrel::Node out;
  auto st = json::read_record(d, "Node", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    switch (i) {
      case 0: return json::store(out.ip_address, json::read_optional<vantrel::IpAddress>(v, read_ip));
      // Unlike Path.rtt, which is read with read_secs_nanos, a hop's rtt is a float number of
      // seconds.
      case 1: return json::store(out.rtt, read_optional_seconds(v));
      case 2: return json::store(out.ttl, json::read_integer<std::uint8_t>(v));
      case 3: return json::store(out.sport, json::read_optional<std::uint16_t>(v, json::read_integer<std::uint16_t>));
      case 4: return json::store(out.dport, json::read_optional<std::uint16_t>(v, json::read_integer<std::uint16_t>));
      // Index 5, correlation_context; the table has no further entries.
      default:
        return json::store(out.correlation_context,
                           json::read_optional<vantrel::CorrelationContext>(v, read_correlation_context));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<vantrel::Path> read_path(json::Deserializer& d) {
  static constexpr std::array<json::FieldSpec, 3> fields = {{{"nodes"}, {"rtt", false}, {"is_destination_reachable"}}};
  vantrel::Path out;
  auto st = json::read_record(d, "Path", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    switch (i) {
      // Each list element is read as a full Node record.
      case 0: return json::store(out.nodes, json::read_list<vantrel::Node>(v, read_node));
      // A path's rtt uses the secs/nanos form, matching write_vantrel, which writes it with
      // write_secs_nanos.
      case 1: return json::store(out.rtt, json::read_optional<vantrel::Duration>(v, read_secs_nanos));
      default: return json::store(out.is_destination_reachable, v.read_bool());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// An absent address is written as JSON null, not omitted, so the key is always present.
void write_optional_ip(json::Writer& w, const std::optional<vantrel::IpAddress>& ip) {
  if (ip) w.string(vantrel::ip_text(*ip));
  else w.null();
}

// The value is widened to u64 for the writer; an absent port becomes null.
template <class T>
void write_optional_u16(json::Writer& w, const std::optional<T>& v) {
  if (v) w.u64(*v);
  else w.null();
}

// Key order matches the field table in read_next_hop; addresses go out as text from ip_text and
// mac_text.
void write_next_hop(json::Writer& w, const vantrel::NextHop& h) {
  w.begin_object();
  w.key("interface").string(h.interface);
  w.key("src_ip").string(vantrel::ip_text(h.src_ip));
  w.key("src_mac").string(vantrel::mac_text(h.src_mac));
  w.key("dst_ip").string(vantrel::ip_text(h.dst_ip));
  w.key("dst_mac").string(vantrel::mac_text(h.dst_mac));
  w.key("is_direct").boolean(h.is_direct);
  w.end_object();
}

void write_correlation(json::Writer& w, const vantrel::CorrelationContext& c) {
  w.begin_object();
  w.key("method_used");
  // The enum value indexes kMethods directly, the reverse of read_enum's cast.
  if (c.method_used) w.string(kMethods[static_cast<std::size_t>(*c.method_used)]);
  else w.null();
  // identifier_matches is a nested object with payload before header, as read_identifier_matches
  // expects.
  w.key("identifier_matches").begin_object();
  w.key("payload").string(kStates[static_cast<std::size_t>(c.identifier_matches.payload)]);
  w.key("header").string(kStates[static_cast<std::size_t>(c.identifier_matches.header)]);
  w.end_object();
  w.end_object();
}

}  // namespace

// ---- Durations ---------------------------------------------------------------------------------

void write_secs_nanos(json::Writer& w, const vantrel::Duration& d) {
  // For example 1.5 s becomes {"secs":1,"nanos":500000000}.
  w.begin_object().key("secs").u64(d.secs).key("nanos").u64(d.nanos).end_object();
}

// Accepts either an object with exactly the keys secs and nanos, or an array whose first two
// elements are secs and nanos. A nanos value of 1e9 or more is folded into secs afterwards.
json::Result<vantrel::Duration> read_secs_nanos(json::Deserializer& d) {
  std::optional<std::uint64_t> secs;
  std::optional<std::uint32_t> nanos;
  auto st = d.read_struct(
      "struct Duration", json::Forms::ObjectOrArray,
      [&](json::MapAccess& map) -> json::Status {
        // Runs until next_key yields an empty optional, which marks the end of the object.
        for (;;) {
          auto key = map.next_key();
          if (!key) return std::unexpected(std::move(key.error()));
          if (!*key) break;
          if (**key == "secs") {
            // A repeated key is rejected before its value is read, so the first value is never
            // overwritten.
            if (secs) return std::unexpected(json::duplicate_field("secs"));
            auto v = map.next_value([&](json::Deserializer& e) -> json::Status {
              auto n = json::read_integer<std::uint64_t>(e);
              if (!n) return std::unexpected(std::move(n.error()));
              secs = *n;
              return {};
            });
            // v is already a Status, so it passes through unchanged.
            if (!v) return v;
          } else if (**key == "nanos") {
            if (nanos) return std::unexpected(json::duplicate_field("nanos"));
            auto v = map.next_value([&](json::Deserializer& e) -> json::Status {
              auto n = json::read_integer<std::uint32_t>(e);
              if (!n) return std::unexpected(std::move(n.error()));
              nanos = *n;
              return {};
            });
            if (!v) return v;
          } else {
            // Any key other than the two is an error, not skipped.
            return std::unexpected(json::unknown_field(**key, kDurationFields));
          }
        }
        // Both keys are required; neither has a default.
        if (!secs) return std::unexpected(json::missing_field("secs"));
        if (!nanos) return std::unexpected(json::missing_field("nanos"));
        return {};
      },
      [&](json::SeqAccess& seq) -> json::Status {
        auto first = seq.next_element([&](json::Deserializer& e) -> json::Status {
          auto n = json::read_integer<std::uint64_t>(e);
          if (!n) return std::unexpected(std::move(n.error()));
          secs = *n;
          return {};
        });
        if (!first) return std::unexpected(std::move(first.error()));
        // No first element: the error reports that 0 elements were found.
        if (!*first) return std::unexpected(json::invalid_length(0, "struct Duration"));
        auto second = seq.next_element([&](json::Deserializer& e) -> json::Status {
          auto n = json::read_integer<std::uint32_t>(e);
          if (!n) return std::unexpected(std::move(n.error()));
          nanos = *n;
          return {};
        });
        if (!second) return std::unexpected(std::move(second.error()));
        // Only one element: the error reports 1 found.
        if (!*second) return std::unexpected(json::invalid_length(1, "struct Duration"));
        return {};
      });
  if (!st) return std::unexpected(std::move(st.error()));
  // Both callbacks succeed only after setting secs and nanos, so the dereferences hold here.
  // Example: nanos 2500000000 gives carry 2, and the result is secs+2 with 500000000 nanos.
  std::uint64_t carry = *nanos / 1000000000u;
  // secs + carry would wrap past 2^64-1, so overflow is reported instead of wrapping.
  if (*secs > std::numeric_limits<std::uint64_t>::max() - carry)
    return std::unexpected(d.fix_position(json::custom("overflow deserializing Duration")));
  return vantrel::Duration{*secs + carry, *nanos % 1000000000u};
}

void write_seconds(json::Writer& w, const vantrel::Duration& d) {
  // For example {1, 500000000} becomes 1.5; a double keeps 53 bits, so very large second counts
  // are rounded.
  w.f64(static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9);
}

std::optional<vantrel::Duration> duration_from_seconds(double seconds) {
  // Rejects NaN, infinities and negatives, and also 2^64 (the literal) and above, since whole
  // seconds must fit in uint64.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 18446744073709551616.0) return std::nullopt;
  // frexp of zero yields fraction 0 and exponent 0, which the steps below do not cover, so zero
  // returns here.
  if (seconds == 0) return vantrel::Duration{};
  int exponent = 0;
  double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent, fraction in [0.5, 1)
  // fraction * 2^53 is an exact integer in [2^52, 2^53), holding all of the double's significant
  // bits.
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = 53 - exponent;  // seconds = mantissa / 2^shift
  // Nothing after the binary point, so the value is a whole number of seconds. Because seconds is
  // below 2^64, exponent is at most 64, so the left shift is at most 11 and stays within 64 bits.
  if (shift <= 0) return vantrel::Duration{mantissa << -shift, 0};
  if (shift > 120) return vantrel::Duration{};  // far below half a nanosecond
  using u128 = unsigned __int128;
  // Shifting a uint64 by 64 or more is undefined; at those shifts the value is below 2^-11, so the
  // whole part is 0.
  std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
  // The low `shift` bits of the mantissa are the fraction. At shift 64 or more every bit is
  // fractional.
  u128 frac = shift >= 64 ? static_cast<u128>(mantissa) : static_cast<u128>(mantissa & ((std::uint64_t{1} << shift) - 1));
  // frac is below 2^53 and 1e9 is below 2^30, so the product stays under 2^83 and fits in 128
  // bits.
  u128 scaled = frac * 1000000000u;
  // floor(frac * 1e9 / 2^shift), i.e. the truncated nanoseconds; shift is at most 120 here, so it
  // fits in a u128 shift.
  u128 nanos = scaled >> shift;
  u128 rest = scaled - (nanos << shift);
  // shift is at least 1 here, so half is 2^(shift-1), the exact halfway remainder.
  u128 half = static_cast<u128>(1) << (shift - 1);
  // Round to nearest with ties to even. Example 1.5: mantissa 3*2^51, shift 52, whole 1, frac
  // 2^51, nanos 500000000, rest 0, so no increment.
  if (rest > half || (rest == half && (nanos & 1))) ++nanos;
  // Rounding up can reach a full second, as with 0.9999999999, which becomes {1, 0} rather than
  // 1000000000 nanos.
  if (nanos >= 1000000000u) return vantrel::Duration{whole + 1, 0};
  return vantrel::Duration{whole, static_cast<std::uint32_t>(nanos)};
}

json::Result<vantrel::Duration> read_seconds(json::Deserializer& d) {
  auto v = json::read_f64(d);
  if (!v) return std::unexpected(std::move(v.error()));
  // Out-of-range values (negative, non-finite, 2^64 or more) come back empty and are reported with
  // the rejected value.
  auto duration = duration_from_seconds(*v);
  if (!duration)
    return std::unexpected(d.fix_position(json::invalid_value(json::Unexpected::of_float(*v), "a non-negative duration in seconds below 2^64")));
  return *duration;
}

// ---- Readers -----------------------------------------------------------------------------------

json::Result<vantrel::IpAddress> read_ip(json::Deserializer& d) {
  // The label names what was expected if the token is not a string.
  auto text = d.read_string("IP address");
  if (!text) return std::unexpected(std::move(text.error()));
  auto ip = vantrel::parse_ip(*text);
  if (!ip) return std::unexpected(d.fix_position(json::custom("invalid IP address syntax")));
  return *ip;
}

json::Result<vantrel::VantrelProtocol> read_protocol(json::Deserializer& d) {
  // kProtocolNames must list names in VantrelProtocol's value order, because read_enum casts the
  // index.
  return read_enum<vantrel::VantrelProtocol>(d, vantrel::kProtocolNames);
}

json::Result<vantrel::VantrelStrategy> read_strategy(json::Deserializer& d) {
  // Same rule as above, with kStrategyNames and VantrelStrategy.
  return read_enum<vantrel::VantrelStrategy>(d, vantrel::kStrategyNames);
}

json::Result<vantrel::VantrelConfig> read_config(json::Deserializer& d) {
  static constexpr std::array<json::FieldSpec, 5> fields = {
      {{"nqueries"}, {"max_ttl"}, {"timeout"}, {"strategy", false}, {"interface", false}}};
  vantrel::VantrelConfig out;
  auto st = json::read_record(d, "VantrelConfig", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    switch (i) {
      case 0: return json::store(out.nqueries, json::read_integer<std::uint32_t>(v));
      case 1: return json::store(out.max_ttl, json::read_integer<std::uint8_t>(v));
      // The timeout uses the secs/nanos form, the same one write_config emits.
      case 2: return json::store(out.timeout, read_secs_nanos(v));
      case 3: return json::store(out.strategy, json::read_optional<vantrel::VantrelStrategy>(v, read_strategy));
      default:
        // interface is an optional plain string with no further validation.
        return json::store(out.interface, json::read_optional<std::string>(
                                              v, [](json::Deserializer& e) { return e.read_string(); }));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<vantrel::NextHop> read_next_hop(json::Deserializer& d) {
  static constexpr std::array<json::FieldSpec, 6> fields = {
      {{"interface"}, {"src_ip"}, {"src_mac"}, {"dst_ip"}, {"dst_mac"}, {"is_direct"}}};
  vantrel::NextHop out;
  auto st = json::read_record(d, "NextHop", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    switch (i) {
      case 0: return json::store(out.interface, v.read_string());
      case 1: return json::store(out.src_ip, read_ip(v));
      case 2: return json::store(out.src_mac, read_mac(v));
      case 3: return json::store(out.dst_ip, read_ip(v));
      case 4: return json::store(out.dst_mac, read_mac(v));
      default: return json::store(out.is_direct, v.read_bool());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<vantrel::CorrelationContext> read_correlation_context(json::Deserializer& d) {
  static constexpr std::array<json::FieldSpec, 2> fields = {{{"method_used", false}, {"identifier_matches"}}};
  vantrel::CorrelationContext out;
  auto st = json::read_record(d, "CorrelationContext", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    // Index 0 is method_used, an optional name from kMethods; every other index is
    // identifier_matches.
    if (i == 0)
      return json::store(out.method_used, json::read_optional<vantrel::MethodUsed>(v, [](json::Deserializer& e) {
                           return read_enum<vantrel::MethodUsed>(e, kMethods);
                         }));
    return json::store(out.identifier_matches, read_identifier_matches(v));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<vantrel::Vantrel> read_vantrel(json::Deserializer& d) {
  static constexpr std::array<json::FieldSpec, 5> fields = {
      {{"next_hop", false}, {"paths"}, {"is_destination_reachable"}, {"total_time"}, {"strategy"}}};
  vantrel::Vantrel out;
  auto st = json::read_record(d, "Vantrel", fields, [&](std::size_t i, json::Deserializer& v) -> json::Status {
    switch (i) {
      case 0: return json::store(out.next_hop, json::read_optional<vantrel::NextHop>(v, read_next_hop));
      case 1: return json::store(out.paths, json::read_list<vantrel::Path>(v, read_path));
      case 2: return json::store(out.is_destination_reachable, v.read_bool());
      // total_time is a float number of seconds, matching write_seconds in write_vantrel.
      case 3: return json::store(out.total_time, read_seconds(v));
      default: return json::store(out.strategy, read_strategy(v));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// ---- Writers -----------------------------------------------------------------------------------

void write_config(json::Writer& w, const vantrel::VantrelConfig& c) {
  w.begin_object();
  w.key("nqueries").u64(c.nqueries);
  w.key("max_ttl").u64(c.max_ttl);
  w.key("timeout");
  write_secs_nanos(w, c.timeout);
  w.key("strategy");
  if (c.strategy) w.string(vantrel::strategy_name(*c.strategy));
  else w.null();
  w.key("interface");
  if (c.interface) w.string(*c.interface);
  else w.null();
  w.end_object();
}

void write_vantrel(json::Writer& w, const vantrel::Vantrel& v) {
  w.begin_object();
  w.key("next_hop");
  if (v.next_hop) write_next_hop(w, *v.next_hop);
  else w.null();
  w.key("paths").begin_array();
  for (const auto& path : v.paths) {
    // Paths and nodes are written inline here, not through helpers, but with the key order
    // read_path and read_node expect.
    w.begin_object().key("nodes").begin_array();
    for (const auto& node : path.nodes) {
      w.begin_object();
      w.key("ip_address");
      write_optional_ip(w, node.ip_address);
      w.key("rtt");
      // Hop rtt as float seconds, while path rtt below uses secs/nanos; each must match its
      // reader's form.
      if (node.rtt) write_seconds(w, *node.rtt);
      else w.null();
      w.key("ttl").u64(node.ttl);
      w.key("sport");
      write_optional_u16(w, node.sport);
      w.key("dport");
      write_optional_u16(w, node.dport);
      w.key("correlation_context");
      if (node.correlation_context) write_correlation(w, *node.correlation_context);
      else w.null();
      w.end_object();
    }
    w.end_array();
    w.key("rtt");
    if (path.rtt) write_secs_nanos(w, *path.rtt);
    else w.null();
    w.key("is_destination_reachable").boolean(path.is_destination_reachable);
    w.end_object();
  }
  w.end_array();
  w.key("is_destination_reachable").boolean(v.is_destination_reachable);
  w.key("total_time");
  write_seconds(w, v.total_time);
  w.key("strategy").string(vantrel::strategy_name(v.strategy));
  w.end_object();
}

std::string config_debug_text(const vantrel::VantrelConfig& c) {
  namespace debug = tarnwick::debug;
  // Produces the debug form shown in the header, with timeout rendered from its secs and nanos and
  // absent options shown as none.
  return debug::Struct("VantrelConfig")
      .field("nqueries", std::to_string(c.nqueries))
      .field("max_ttl", std::to_string(c.max_ttl))
      .field("timeout", debug::duration(c.timeout.secs, c.timeout.nanos))
      .field("strategy", debug::option(c.strategy, [](vantrel::VantrelStrategy s) { return std::string(vantrel::strategy_name(s)); }))
      .field("interface", debug::optional_str(c.interface))
      .finish();
}

}  // namespace vornhelm::models
