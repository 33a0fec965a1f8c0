/*
 * Reads the JSON that the adapter query prints into NetAdapterWrapper records, and renders them as
 * multi-line debug text. read_net_adapters picks the single-object or the list form. read_adapter
 * reads each record with read_record, which hands each field's index in kFields to a switch, and
 * read_media_state turns a number into the enum. The pretty_debug_text overloads nest: the list
 * form indents each record's text by four more spaces.
 */
#include "pal/src/ethernet_context/net_adapter.hpp"

#include <limits>

#include "runtime/src/utils/debug_text.hpp"

namespace pal::ethernet_context {
namespace {

using namespace tarnwick::json;

// Each name's position is the case number in read_adapter's switch, so the two must change
// together.
constexpr FieldSpec kFields[] = {{"InterfaceGuid"}, {"DriverVersion"}, {"Name"},         {"FullDuplex"},
                                 {"MediaConnectState"}, {"TransmitLinkSpeed", false}, {"InterfaceType"}};

// Any JSON number is read, then held to the i32 range before the enum check: integers outside it
// are invalid values, and floats are the wrong type. Only 0, 1 and 2 pass, in the enum's order, so
// 1 is Connected and 3 fails as "invalid enum code: 3".
Result<MediaConnectState> read_media_state(Deserializer& d) {
  auto n = d.read_number("i32");
  if (!n) return std::unexpected(std::move(n.error()));
  std::int64_t value = 0;
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(d.fix_position(invalid_value(n->unexpected(), "i32")));
      value = static_cast<std::int64_t>(n->u);
      break;
    case Number::Kind::Signed:
      if (n->i < std::numeric_limits<std::int32_t>::min())
        return std::unexpected(d.fix_position(invalid_value(n->unexpected(), "i32")));
      value = n->i;
      break;
    case Number::Kind::Float: return std::unexpected(d.fix_position(invalid_type(n->unexpected(), "i32")));
  }
  if (value < 0 || value > 2) return std::unexpected(d.fix_position(custom("invalid enum code: " + std::to_string(value))));
  return static_cast<MediaConnectState>(value);
}

Result<NetAdapterWrapper> read_adapter(Deserializer& d) {
  NetAdapterWrapper a;
  auto st = read_record(
      d, "NetAdapterWrapper", kFields,
      [&](std::size_t i, Deserializer& f) -> Status {
        switch (i) {
          case 0: return store(a.interface_guid, f.read_string());
          case 1: return store(a.driver_version, f.read_string());
          case 2: return store(a.interface_friendly_name, f.read_string());
          case 3: {
            // FullDuplex may be null, which leaves duplex_mode empty; true gives Full and false
            // gives Half.
            auto full = read_optional<bool>(f, [](Deserializer& e) { return e.read_bool(); });
            if (!full) return std::unexpected(std::move(full.error()));
            if (*full) a.duplex_mode = **full ? DuplexMode::Full : DuplexMode::Half;
            return {};
          }
          case 4: return store(a.carrier_present, read_media_state(f));
          case 5: return store(a.transmit_link_speed, read_optional<std::uint64_t>(f, read_integer<std::uint64_t>));
          // The last field, InterfaceType at index 6, comes to the default case.
          default: return store(a.interface_type, read_integer<std::uint32_t>(f));
        }
      },
      RecordOptions{Forms::ObjectOnly, false});
  if (!st) return std::unexpected(std::move(st.error()));
  return a;
}

}  // namespace

std::string_view name(DuplexMode mode) { return mode == DuplexMode::Full ? "Full" : "Half"; }
std::string_view name(MediaConnectState state) {
  switch (state) {
    case MediaConnectState::Unknown: return "Unknown";
    case MediaConnectState::Connected: return "Connected";
    case MediaConnectState::Disconnected: return "Disconnected";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

std::string pretty_debug_text(const NetAdapterWrapper& a) {
  namespace d = tarnwick::debug;
  std::string out = "NetAdapterWrapper {\n";
  // Each field becomes one line of the form "    interface_type: <value>,", trailing comma
  // included.
  const auto line = [&](std::string_view field, const std::string& value) { out += "    " + std::string(field) + ": " + value + ",\n"; };
  line("interface_guid", d::str(a.interface_guid));
  line("driver_version", d::str(a.driver_version));
  line("interface_friendly_name", d::str(a.interface_friendly_name));
  line("duplex_mode", d::option(a.duplex_mode, [](DuplexMode m) { return std::string(name(m)); }));
  line("carrier_present", std::string(name(a.carrier_present)));
  line("transmit_link_speed", d::option(a.transmit_link_speed, [](std::uint64_t s) { return std::to_string(s); }));
  line("interface_type", std::to_string(a.interface_type));
  return out + "}";
}

std::string pretty_debug_text(const std::vector<NetAdapterWrapper>& adapters) {
  if (adapters.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& a : adapters) {
    std::string item = pretty_debug_text(a);
    std::string indented = "    ";
    // A four-space indent is added after every newline, so each record's field lines get eight
    // spaces and its closing brace gets four.
    for (char c : item) {
      indented += c;
      if (c == '\n') indented += "    ";
    }
    out += indented + ",\n";
  }
  return out + "]";
}

Result<std::vector<NetAdapterWrapper>> read_net_adapters(std::string_view output) {
  // Output whose first non-blank character is "{" is read as one adapter; anything else, blank
  // output included, goes to the list reader.
  const auto first = output.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && output[first] == '{') {
    auto one = from_str<NetAdapterWrapper>(output, read_adapter);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<NetAdapterWrapper>{std::move(*one)};
  }
  return from_str<std::vector<NetAdapterWrapper>>(output, [](Deserializer& d) { return read_list<NetAdapterWrapper>(d, read_adapter); });
}

}  // namespace pal::ethernet_context
