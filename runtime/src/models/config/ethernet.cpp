/*
 * Reads and renders the wired-network parts of the configuration. An entry holds its own optional
 * alias, a nested details record and a list of tests. Each read walks a field list through
 * reading::record, and each index stores one decoded member. The debug renderers mirror those
 * fields, passing secrets through a separate secret renderer instead of the plain text one.
 */
#include "runtime/src/models/config/ethernet.hpp"

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// Every details field is optional, so an empty object yields a details record with all members
// empty.
constexpr json::FieldSpec kDetailsFields[] = {
    {"alias", false}, {"external_connectivity", false}, {"secrets", false}, {"security", false}};
// Only alias may be absent; a missing ethernet or tests key fails the whole entry.
constexpr json::FieldSpec kEthernetFields[] = {{"alias", false}, {"ethernet"}, {"tests"}};

}  // namespace

json::Result<DeviceConfigEthernetDetails> DeviceConfigEthernetDetails::read(json::Deserializer& d) {
  return reading::record<DeviceConfigEthernetDetails>(
      d, "DeviceConfigEthernetDetails", kDetailsFields,
      [](DeviceConfigEthernetDetails& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.alias, reading::optional_text(v));
          case 1: return json::store(out.external_connectivity, reading::optional_boolean(v));
          // Secrets are read with the secret variant of the text reader, kept apart from the plain
          // optional text used for alias and security.
          case 2: return json::store(out.secrets, reading::optional_secret_text(v));
          case 3: return json::store(out.security, reading::optional_text(v));
        }
        return {};
      });
}

json::Result<DeviceConfigEthernet> DeviceConfigEthernet::read(json::Deserializer& d) {
  return reading::record<DeviceConfigEthernet>(
      d, "DeviceConfigEthernet", kEthernetFields,
      [](DeviceConfigEthernet& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.alias, reading::optional_text(v));
          // The nested object is read by the details reader, so its errors surface through this
          // entry.
          case 1: return json::store(out.ethernet, DeviceConfigEthernetDetails::read(v));
          // Each element is parsed as a TestConfigBase; one bad element fails the whole list.
          case 2: return json::store(out.tests, reading::list_of<TestConfigBase>(v));
        }
        return {};
      });
}

std::string debug_text(const DeviceConfigEthernetDetails& v) {
  return debug::Struct("DeviceConfigEthernetDetails")
      .field("alias", rendering::optional_text(v.alias))
      .field("external_connectivity", rendering::optional_boolean(v.external_connectivity))
      .field("secrets", rendering::optional_secret(v.secrets))
      .field("security", rendering::optional_text(v.security))
      .finish();
}

std::string debug_text(const DeviceConfigEthernet& v) {
  return debug::Struct("DeviceConfigEthernet")
      .field("alias", rendering::optional_text(v.alias))
      .field("ethernet", debug_text(v.ethernet))
      .field("tests", debug::list_of(v.tests, [](const TestConfigBase& t) { return debug_text(t); }))
      .finish();
}

}  // namespace tarnwick
