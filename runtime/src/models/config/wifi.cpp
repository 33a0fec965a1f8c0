/*
 * Reads the Wi-Fi section of the device configuration from JSON and renders it as debug text. Each
 * struct's read passes a field table to reading::record together with a callback whose case
 * numbers are positions in that table, so each switch and its table must list members in the same
 * order. A band converts to and from text through two arrays indexed by the enum's value:
 * kBandWire for the wire form and kBandNames for debug output. DeviceConfigWifi::read nests the
 * SSID reader directly and reaches the DNS, portal, test and procedure readers through
 * reading::optional_of and reading::list_of.
 */
#include "runtime/src/models/config/wifi.hpp"

#include <array>

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// Positions follow DeviceConfigWifiBand's declaration order (Two, Five, Six), so a band's numeric
// value indexes its wire text; reordering either the enum or this array makes reading and writing
// disagree.
constexpr std::array<std::string_view, 3> kBandWire = {"2.4", "5", "6"};
// Same order as kBandWire, but these are the enum's debug names, not wire text.
constexpr std::array<std::string_view, 3> kBandNames = {"Two", "Five", "Six"};

// The case numbers in DeviceConfigWifiSsid::read are positions in this table, from "hidden" at 0
// to "is_unmanaged_network" at 6.
constexpr json::FieldSpec kSsidFields[] = {
    {"hidden", false}, {"name"},           {"name_unicode", false},   {"band", false},
    {"secrets", false}, {"security", false}, {"is_unmanaged_network"},
};
// Only two entries, so the DNS callback treats every index other than 0 as disable_edns.
constexpr json::FieldSpec kDnsFields[] = {{"lookup_domain", false}, {"disable_edns", false}};
// Positions 0 to 7 here are the case numbers in DeviceConfigWifi::read; "procedures" is the only
// entry with a third flag.
constexpr json::FieldSpec kWifiFields[] = {
    {"portal", false},
    {"ssid"},
    {"dns", false},
    {"tests"},
    {"procedures", false, true},
    {"anonymise_ssid"},
    {"prevent_wifi_environment_scanning"},
    {"prevent_packet_capture"},
};

}  // namespace

// Indexes by the enum's underlying value: Five is 1 and gives "5".
std::string_view wire_text(DeviceConfigWifiBand band) { return kBandWire[static_cast<std::size_t>(band)]; }

json::Result<DeviceConfigWifiBand> read_wifi_band(json::Deserializer& d) {
  // read_unit_enum yields the position of the matched text in kBandWire, which is cast back to the
  // enum; "6" at position 2 gives Six. Its error is passed through unchanged.
  auto index = d.read_unit_enum(kBandWire);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<DeviceConfigWifiBand>(*index);
}

void write_wifi_band(json::Writer& w, DeviceConfigWifiBand band) { w.string(wire_text(band)); }

void write_wifi_band(json::Writer& w, const std::optional<DeviceConfigWifiBand>& band) {
  if (band) {
    write_wifi_band(w, *band);
  } else {
    w.null();
  }
}

json::Result<DeviceConfigWifiSsid> DeviceConfigWifiSsid::read(json::Deserializer& d) {
  return reading::record<DeviceConfigWifiSsid>(
      d, "DeviceConfigWifiSsid", kSsidFields,
      [](DeviceConfigWifiSsid& out, std::size_t i, json::Deserializer& v) -> json::Status {
        // Each case hands the member and its freshly read value to json::store, and the status
        // that json::store returns becomes this callback's result.
        switch (i) {
          case 0: return json::store(out.hidden, reading::optional_boolean(v));
          case 1: return json::store(out.name, reading::text(v));
          case 2: return json::store(out.name_unicode, reading::optional_text(v));
          case 3:
            // read_optional wraps read_wifi_band, so band stays optional instead of being
            // required.
            return json::store(out.band, json::read_optional<DeviceConfigWifiBand>(
                                             v, [](json::Deserializer& e) { return read_wifi_band(e); }));
          case 4: return json::store(out.secrets, reading::optional_secret_text(v));
          case 5: return json::store(out.security, reading::optional_text(v));
          case 6: return json::store(out.is_unmanaged_network, reading::boolean(v));
        }
        // An index past the table's seven entries produces an empty status.
        return {};
      });
}

json::Result<DeviceConfigWifiDns> DeviceConfigWifiDns::read(json::Deserializer& d) {
  return reading::record<DeviceConfigWifiDns>(
      d, "DeviceConfigWifiDns", kDnsFields,
      [](DeviceConfigWifiDns& out, std::size_t i, json::Deserializer& v) -> json::Status {
        // Index 0 is lookup_domain; any other index is taken as disable_edns.
        return i == 0 ? json::store(out.lookup_domain, reading::optional_text(v))
                      : json::store(out.disable_edns, reading::optional_boolean(v));
      });
}

json::Result<DeviceConfigWifi> DeviceConfigWifi::read(json::Deserializer& d) {
  return reading::record<DeviceConfigWifi>(
      d, "DeviceConfigWifi", kWifiFields,
      [](DeviceConfigWifi& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.portal, reading::optional_of<DeviceConfigWifiPortal>(v));
          // ssid is held by value rather than as an optional, so it is read directly through
          // DeviceConfigWifiSsid::read.
          case 1: return json::store(out.ssid, DeviceConfigWifiSsid::read(v));
          case 2: return json::store(out.dns, reading::optional_of<DeviceConfigWifiDns>(v));
          // These tests are what find_wifi_configs later copies into each NetworkConfigMatch.
          case 3: return json::store(out.tests, reading::list_of<TestConfigBase>(v));
          case 4: return json::store(out.procedures, reading::list_of<Procedure>(v));
          case 5: return json::store(out.anonymise_ssid, reading::boolean(v));
          case 6: return json::store(out.prevent_wifi_environment_scanning, reading::boolean(v));
          case 7: return json::store(out.prevent_packet_capture, reading::boolean(v));
        }
        return {};
      });
}

// Gives the enum name, such as Two, unlike wire_text's "2.4".
std::string debug_text(DeviceConfigWifiBand v) { return std::string(kBandNames[static_cast<std::size_t>(v)]); }

std::string debug_text(const DeviceConfigWifiSsid& v) {
  // secrets is rendered through rendering::optional_secret rather than optional_text; every other
  // member uses the renderer for its plain type.
  return debug::Struct("DeviceConfigWifiSsid")
      .field("hidden", rendering::optional_boolean(v.hidden))
      .field("name", rendering::text(v.name))
      .field("name_unicode", rendering::optional_text(v.name_unicode))
      .field("band", debug::option(v.band, [](DeviceConfigWifiBand b) { return debug_text(b); }))
      .field("secrets", rendering::optional_secret(v.secrets))
      .field("security", rendering::optional_text(v.security))
      .field("is_unmanaged_network", debug::boolean(v.is_unmanaged_network))
      .finish();
}

std::string debug_text(const DeviceConfigWifiDns& v) {
  return debug::Struct("DeviceConfigWifiDns")
      .field("lookup_domain", rendering::optional_text(v.lookup_domain))
      .field("disable_edns", rendering::optional_boolean(v.disable_edns))
      .finish();
}

// portal and dns print through debug::option and the two lists through debug::list_of, each
// delegating to the element type's own debug_text.
std::string debug_text(const DeviceConfigWifi& v) {
  return debug::Struct("DeviceConfigWifi")
      .field("portal", debug::option(v.portal, [](const auto& p) { return debug_text(p); }))
      .field("ssid", debug_text(v.ssid))
      .field("dns", debug::option(v.dns, [](const auto& x) { return debug_text(x); }))
      .field("tests", debug::list_of(v.tests, [](const TestConfigBase& t) { return debug_text(t); }))
      .field("procedures", debug::list_of(v.procedures, [](const Procedure& p) { return debug_text(p); }))
      .field("anonymise_ssid", debug::boolean(v.anonymise_ssid))
      .field("prevent_wifi_environment_scanning", debug::boolean(v.prevent_wifi_environment_scanning))
      .field("prevent_packet_capture", debug::boolean(v.prevent_packet_capture))
      .finish();
}

}  // namespace tarnwick
