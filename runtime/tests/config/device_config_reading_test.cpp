// The whole document: its three parts, keyed lists, surrounding whitespace and surplus text.
// Each row: the reader, the document, and the outcome ("OK " and the debug text, or "ERR " and the
// error text with its position).
#include <gtest/gtest.h>

#include "runtime/tests/config/config_reading.hpp"

namespace tarnwick::testing {
namespace {

const ReadingCase kDeviceConfigCases[] = {
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "wifi": {}})",
     R"(OK DeviceConfig { global: DeviceConfigGlobal { pcap_configuration: PcapConfiguration { pcap_enabled: None, pcap_mode: None, on_demand_pcap: None }, features: None, config_metadata: None, procedure_manifest: [], restrictions: [], test_unmanaged_networks: false }, ethernet: [], wifi: [] })"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}})",
     R"(ERR missing field `wifi` at line 1 column 100)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}})",
     R"(ERR missing field `ethernet` at line 1 column 84)"},
    {"DeviceConfig",
     R"({})",
     R"(ERR missing field `global` at line 1 column 2)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "wifi": []})",
     R"(ERR invalid type: sequence, expected a map at line 1 column 109)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "wifi": null})",
     R"(ERR invalid type: null, expected a map at line 1 column 113)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "global": 1, "ethernet": {}, "wifi": {}})",
     R"(ERR duplicate field `global` at line 1 column 93)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "Wifi": {}})",
     R"(ERR missing field `wifi` at line 1 column 112)"},
    {"DeviceConfig",
     R"([{"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, {}, {}])",
     R"(OK DeviceConfig { global: DeviceConfigGlobal { pcap_configuration: PcapConfiguration { pcap_enabled: None, pcap_mode: None, on_demand_pcap: None }, features: None, config_metadata: None, procedure_manifest: [], restrictions: [], test_unmanaged_networks: false }, ethernet: [], wifi: [] })"},
    {"DeviceConfig",
     R"([{"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, {}])",
     R"(ERR invalid length 2, expected struct DeviceConfig with 3 elements at line 1 column 78)"},
    {"DeviceConfig",
     R"([{"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, {}, {}, {}])",
     R"(ERR trailing characters at line 1 column 84)"},
    {"DeviceConfig",
     R"([[], {}, {}])",
     R"(ERR invalid type: sequence, expected struct DeviceConfigGlobal at line 1 column 1)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "wifi": {"a": {"ssid": {"name": "n", "is_unmanaged_network": false}, "tests": [], "anonymise_ssid": false, "prevent_wifi_environment_scanning": false, "prevent_packet_capture": false}, "a": {"ssid": {"name": "n", "is_unmanaged_network": false}, "tests": [], "anonymise_ssid": false, "prevent_wifi_environment_scanning": false, "prevent_packet_capture": false}}})",
     R"(OK DeviceConfig { global: DeviceConfigGlobal { pcap_configuration: PcapConfiguration { pcap_enabled: None, pcap_mode: None, on_demand_pcap: None }, features: None, config_metadata: None, procedure_manifest: [], restrictions: [], test_unmanaged_networks: false }, ethernet: [], wifi: [("a", DeviceConfigWifi { portal: None, ssid: DeviceConfigWifiSsid { hidden: None, name: "n", name_unicode: None, band: None, secrets: None, security: None, is_unmanaged_network: false }, dns: None, tests: [], procedures: [], anonymise_ssid: false, prevent_wifi_environment_scanning: false, prevent_packet_capture: false }), ("a", DeviceConfigWifi { portal: None, ssid: DeviceConfigWifiSsid { hidden: None, name: "n", name_unicode: None, band: None, secrets: None, security: None, is_unmanaged_network: false }, dns: None, tests: [], procedures: [], anonymise_ssid: false, prevent_wifi_environment_scanning: false, prevent_packet_capture: false })] })"},
    {"DeviceConfig",
     R"()",
     R"(ERR EOF while parsing a value at line 1 column 0)"},
    {"DeviceConfig",
     R"(   )",
     R"(ERR EOF while parsing a value at line 1 column 3)"},
    {"DeviceConfig",
     "{\"global\": {\"procedures\": [], \"restrictions\": [], \"test_unmanaged_networks\": false}, \"ethernet\": {}, \"wifi\": {}}  \t\n ",
     R"(OK DeviceConfig { global: DeviceConfigGlobal { pcap_configuration: PcapConfiguration { pcap_enabled: None, pcap_mode: None, on_demand_pcap: None }, features: None, config_metadata: None, procedure_manifest: [], restrictions: [], test_unmanaged_networks: false }, ethernet: [], wifi: [] })"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "wifi": {}} 1)",
     R"(ERR trailing characters at line 1 column 114)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {}, "wifi": {}} x)",
     R"(ERR trailing characters at line 1 column 114)"},
    {"DeviceConfig",
     "{\"global\": {\"procedures\": [], \"restrictions\": [], \"test_unmanaged_networks\": false},\n \"ethernet\": {},\n  \"wifi\": {\"w\": {\"x\": 1}}}",
     R"(ERR missing field `ssid` at line 3 column 24)"},
    {"DeviceConfig",
     R"({"global": {"procedures": [], "restrictions": [], "test_unmanaged_networks": false}, "ethernet": {"e": {"ethernet": {"secrets": true}, "tests": []}}, "wifi": {}})",
     R"(ERR invalid type: boolean `<redacted>`, expected a string at line 1 column 132)"},
};

TEST(DeviceConfigReading, EachDocumentReadsOrFailsWithItsExactText) {
  for (const auto& c : kDeviceConfigCases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.document);
    EXPECT_EQ(read_outcome(c.record, c.document), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::testing
