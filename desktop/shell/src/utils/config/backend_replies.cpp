/*
 * Reads the two provisioning replies with the shared JSON record reader. Each read passes a table
 * of member names and a callback that stores the member at index i into out; from_json parses a
 * whole body through read.
 */
#include "desktop/shell/src/utils/config/backend_replies.hpp"

namespace tarnwick_desktop {
namespace json = tarnwick::json;

json::Result<ProvisionedDeviceApiResponse> ProvisionedDeviceApiResponse::read(json::Deserializer& d) {
  // The callback's switch maps index 0 to customer_name, 1 to customer_uid and anything else to
  // uid, so it must follow this table's order.
  static constexpr json::FieldSpec kFields[] = {{"customer_name"}, {"customer_uid"}, {"uid"}};
  ProvisionedDeviceApiResponse out;
  auto st = json::read_record(d, "ProvisionedDeviceApiResponse", kFields,
                              [&](std::size_t i, json::Deserializer& f) -> json::Status {
                                switch (i) {
                                  case 0: return json::store(out.customer_name, f.read_string());
                                  // Both ids go through read_uuid, so a text it rejects gives an
                                  // error status for that member rather than a stored value.
                                  case 1: return json::store(out.customer_uid, json::read_uuid(f));
                                  default: return json::store(out.uid, json::read_uuid(f));
                                }
                              });
  // On an error status the partly filled out is dropped and only the error is returned.
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<ProvisionedDeviceApiResponse> ProvisionedDeviceApiResponse::from_json(std::string_view body) {
  return json::from_str<ProvisionedDeviceApiResponse>(body, [](json::Deserializer& d) { return read(d); });
}

json::Result<AutoConfiguredSsid> AutoConfiguredSsid::read(json::Deserializer& d) {
  // Unlike the device reply's table, uid and hidden carry false in their specs and are read
  // through read_optional into std::optional members.
  static constexpr json::FieldSpec kFields[] = {{"uid", false}, {"ssid"}, {"hidden", false}};
  AutoConfiguredSsid out;
  auto st = json::read_record(d, "AutoConfiguredSsid", kFields, [&](std::size_t i, json::Deserializer& f) -> json::Status {
    switch (i) {
      case 0:
        // uid stays a plain string here, unlike the device reply's ids.
        return json::store(out.uid, json::read_optional<std::string>(f, [](json::Deserializer& e) { return e.read_string(); }));
      case 1:
        return json::store(out.ssid, f.read_string());
      default:
        return json::store(out.hidden, json::read_optional<bool>(f, [](json::Deserializer& e) { return e.read_bool(); }));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<AutoConfiguredSsid> AutoConfiguredSsid::from_json(std::string_view body) {
  return json::from_str<AutoConfiguredSsid>(body, [](json::Deserializer& d) { return read(d); });
}

}  // namespace tarnwick_desktop
