#include "runtime/tests/config/config_reading.hpp"

#include <optional>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"

namespace tarnwick::testing {

namespace {

template <class T, class Read, class Render>
std::string outcome(std::string_view document, Read read, Render render) {
  auto r = json::from_str<T>(document, read);
  if (!r) return "ERR " + r.error().to_string();
  return "OK " + render(*r);
}

template <class T>
std::string record_outcome(std::string_view document) {
  return outcome<T>(document, [](json::Deserializer& d) { return T::read(d); }, [](const T& v) { return debug_text(v); });
}

template <class T>
std::string list_text(const std::vector<T>& v) {
  return debug::list_of(v, [](const T& x) { return debug_text(x); });
}

template <class T>
std::string list_outcome(std::string_view document) {
  return outcome<std::vector<T>>(
      document, [](json::Deserializer& d) { return reading::list_of<T>(d); }, list_text<T>);
}

}  // namespace

std::string read_outcome(std::string_view record, std::string_view doc) {
  if (record == "DeviceConfig") return record_outcome<DeviceConfig>(doc);
  if (record == "DeviceConfigGlobal") return record_outcome<DeviceConfigGlobal>(doc);
  if (record == "DeviceConfigGlobalFeatures") return record_outcome<DeviceConfigGlobalFeatures>(doc);
  if (record == "ProcedureVersion") return record_outcome<ProcedureVersion>(doc);
  if (record == "Test") return record_outcome<Test>(doc);
  if (record == "IcmpPingParams") return record_outcome<IcmpPingParams>(doc);
  if (record == "TcpPingParams") return record_outcome<TcpPingParams>(doc);
  if (record == "VoipMosParams") return record_outcome<VoipMosParams>(doc);
  if (record == "HttpGetParams") return record_outcome<HttpGetParams>(doc);
  if (record == "DeviceGatewayConnectivityParams") return record_outcome<DeviceGatewayConnectivityParams>(doc);
  if (record == "Iperf3Params") return record_outcome<Iperf3Params>(doc);
  if (record == "ServiceConfig") return record_outcome<ServiceConfig>(doc);
  if (record == "CommonParams") return record_outcome<CommonParams>(doc);
  if (record == "Duration") return record_outcome<Duration>(doc);
  if (record == "Procedure") return record_outcome<Procedure>(doc);
  if (record == "TestConfigBase") return record_outcome<TestConfigBase>(doc);
  if (record == "ConfigLimiter") return record_outcome<ConfigLimiter>(doc);
  if (record == "PathAnalysisConfig") return record_outcome<PathAnalysisConfig>(doc);
  if (record == "DeviceConfigWifi") return record_outcome<DeviceConfigWifi>(doc);
  if (record == "DeviceConfigWifiSsid") return record_outcome<DeviceConfigWifiSsid>(doc);
  if (record == "DeviceConfigWifiDns") return record_outcome<DeviceConfigWifiDns>(doc);
  if (record == "DeviceConfigWifiPortal") return record_outcome<DeviceConfigWifiPortal>(doc);
  if (record == "DeviceConfigWifiPortalConfig") return record_outcome<DeviceConfigWifiPortalConfig>(doc);
  if (record == "DeviceConfigWifiPortalConfigLoginRequest")
    return record_outcome<DeviceConfigWifiPortalConfigLoginRequest>(doc);
  if (record == "DeviceConfigEthernet") return record_outcome<DeviceConfigEthernet>(doc);
  if (record == "DeviceConfigEthernetDetails") return record_outcome<DeviceConfigEthernetDetails>(doc);
  if (record == "Tests") return list_outcome<Test>(doc);
  if (record == "Procedures") return list_outcome<Procedure>(doc);
  if (record == "ConfigLimiters") return list_outcome<ConfigLimiter>(doc);
  if (record == "Restrictions")
    return outcome<std::vector<Restriction>>(
        doc, [](json::Deserializer& d) { return json::read_list<Restriction>(d, read_restriction); },
        [](const std::vector<Restriction>& v) { return debug::list_of(v, [](Restriction r) { return debug_text(r); }); });
  if (record == "OptTest")
    return outcome<std::optional<Test>>(
        doc, [](json::Deserializer& d) { return reading::optional_of<Test>(d); },
        [](const std::optional<Test>& v) { return debug::option(v, [](const Test& t) { return debug_text(t); }); });
  if (record == "ServiceCategory")
    return outcome<ServiceCategory>(doc, read_service_category, [](ServiceCategory v) { return debug_text(v); });
  if (record == "Band")
    return outcome<std::optional<DeviceConfigWifiBand>>(
        doc, [](json::Deserializer& d) { return json::read_optional<DeviceConfigWifiBand>(d, read_wifi_band); },
        [](const std::optional<DeviceConfigWifiBand>& v) {
          return debug::option(v, [](DeviceConfigWifiBand b) { return debug_text(b); });
        });
  return "unknown record " + std::string(record);
}

}  // namespace tarnwick::testing
