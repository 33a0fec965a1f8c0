/*
 * Reads the captive-portal records from JSON and renders them as debug text. Each reader is built
 * on reading::record with a key table and a switch. DeviceConfigWifiPortal reads its nested
 * DeviceConfigWifiPortalConfig, which in turn reads an optional
 * DeviceConfigWifiPortalConfigLoginRequest. The login request's data and params go through the
 * secret reader and the secret renderer, so neither a reading error nor a debug text shows their
 * contents.
 */
#include "runtime/src/models/config/portal.hpp"

#include "runtime/src/models/config/reading.hpp"
#include "runtime/src/utils/debug_text.hpp"

namespace tarnwick {

namespace {

// The index passed to each field reader is a key's position in its table, so each table and its
// switch cases must keep the same order. Moving a key here without moving its case stores the
// value into the wrong member.
constexpr json::FieldSpec kLoginRequestFields[] = {{"data", false}, {"method", false}, {"params", false}, {"url"}};
constexpr json::FieldSpec kPortalConfigFields[] = {
    {"landing_success_text", false}, {"landing_url", false},         {"login_request", false},
    {"login_success_text", false},   {"logout_success_text", false}, {"logout_supported", false},
    {"mac_address_format", false},   {"ssids"},                      {"type"},
};
constexpr json::FieldSpec kPortalFields[] = {
    {"config"}, {"config_type", false}, {"id", false}, {"name"}, {"uid"}};

}  // namespace

json::Result<DeviceConfigWifiPortalConfigLoginRequest> DeviceConfigWifiPortalConfigLoginRequest::read(
    json::Deserializer& d) {
  return reading::record<DeviceConfigWifiPortalConfigLoginRequest>(
      d, "DeviceConfigWifiPortalConfigLoginRequest", kLoginRequestFields,
      [](DeviceConfigWifiPortalConfigLoginRequest& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          // Data and params use the secret reader: a value that is not a text still fails, but the
          // error message masks the value that was found.
          case 0: return json::store(out.data, reading::optional_secret_text(v));
          case 1: return json::store(out.method, reading::optional_text(v));
          case 2: return json::store(out.params, reading::optional_secret_text(v));
          // The url is read as plain text, so it can appear in both error messages and debug text.
          case 3: return json::store(out.url, reading::text(v));
        }
        return {};
      });
}

json::Result<DeviceConfigWifiPortalConfig> DeviceConfigWifiPortalConfig::read(json::Deserializer& d) {
  return reading::record<DeviceConfigWifiPortalConfig>(
      d, "DeviceConfigWifiPortalConfig", kPortalConfigFields,
      [](DeviceConfigWifiPortalConfig& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.landing_success_text, reading::optional_text(v));
          case 1: return json::store(out.landing_url, reading::optional_text(v));
          case 2:
            // A present login request is read by its own record reader, so its secret handling
            // applies at this depth too.
            return json::store(out.login_request, reading::optional_of<DeviceConfigWifiPortalConfigLoginRequest>(v));
          case 3: return json::store(out.login_success_text, reading::optional_text(v));
          case 4: return json::store(out.logout_success_text, reading::optional_text(v));
          case 5: return json::store(out.logout_supported, reading::optional_boolean(v));
          case 6: return json::store(out.mac_address_format, reading::optional_text(v));
          case 7:
            // Every SSID must be a text; one element of another kind fails the read of the whole
            // portal config.
            return json::store(out.ssids, json::read_list<std::string>(v, [](json::Deserializer& e) {
                                 return reading::text(e);
                               }));
          case 8: return json::store(out.type, reading::text(v));
        }
        return {};
      });
}

json::Result<DeviceConfigWifiPortal> DeviceConfigWifiPortal::read(json::Deserializer& d) {
  return reading::record<DeviceConfigWifiPortal>(
      d, "DeviceConfigWifiPortal", kPortalFields,
      [](DeviceConfigWifiPortal& out, std::size_t i, json::Deserializer& v) -> json::Status {
        switch (i) {
          case 0: return json::store(out.config, DeviceConfigWifiPortalConfig::read(v));
          case 1: return json::store(out.config_type, reading::optional_text(v));
          // The id goes through the usize reader: a negative integer fails as an invalid value,
          // and a fractional number fails as an invalid type.
          case 2: return json::store(out.id, reading::optional_usize(v));
          case 3: return json::store(out.name, reading::text(v));
          case 4: return json::store(out.uid, reading::text(v));
        }
        return {};
      });
}

// The login data and parameters can carry credentials, and log lines leave the machine.
std::string debug_text(const DeviceConfigWifiPortalConfigLoginRequest& v) {
  // optional_secret renders only whether data and params are present, never their text.
  return debug::Struct("DeviceConfigWifiPortalConfigLoginRequest")
      .field("data", rendering::optional_secret(v.data))
      .field("method", rendering::optional_text(v.method))
      .field("params", rendering::optional_secret(v.params))
      .field("url", rendering::text(v.url))
      .finish();
}

std::string debug_text(const DeviceConfigWifiPortalConfig& v) {
  return debug::Struct("DeviceConfigWifiPortalConfig")
      .field("landing_success_text", rendering::optional_text(v.landing_success_text))
      .field("landing_url", rendering::optional_text(v.landing_url))
      .field("login_request", debug::option(v.login_request, [](const auto& r) { return debug_text(r); }))
      .field("login_success_text", rendering::optional_text(v.login_success_text))
      .field("logout_success_text", rendering::optional_text(v.logout_success_text))
      .field("logout_supported", rendering::optional_boolean(v.logout_supported))
      .field("mac_address_format", rendering::optional_text(v.mac_address_format))
      .field("ssids", rendering::text_list(v.ssids))
      .field("type", rendering::text(v.type))
      .finish();
}

std::string debug_text(const DeviceConfigWifiPortal& v) {
  return debug::Struct("DeviceConfigWifiPortal")
      .field("config", debug_text(v.config))
      .field("config_type", rendering::optional_text(v.config_type))
      .field("id", rendering::optional_integer(v.id))
      .field("name", rendering::text(v.name))
      .field("uid", rendering::text(v.uid))
      .finish();
}

}  // namespace tarnwick
