/*
 * Tests how agent records are written to and read from JSON. Covered are entity and path
 * observation data, Wi-Fi and wired run contexts, device-config lookups, test limiters and service
 * configs built from test configs, issues completed with context and common data, upload event
 * bodies, API response records and script results. Writers are checked against exact compact text,
 * which fixes key order, null handling and number formatting. Readers are checked for the values
 * they accept and for the exact error, with line and column, that they give otherwise. Captured
 * logs confirm the messages written when input is skipped or ignored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "runtime/src/models/api_records.hpp"
#include "runtime/src/models/config_lookups.hpp"
#include "runtime/src/models/entity_records.hpp"
#include "runtime/src/models/issue.hpp"
#include "runtime/src/models/pcap_setting.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/service_config_builder.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/procedure/models/procedure_result.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::models {
namespace {

using namespace std::chrono;

Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }
// Builds a timestamp from whole seconds plus nanoseconds; at(-1, 999999999) is one nanosecond
// before the epoch.
Timestamp at(std::int64_t secs, std::int64_t nanos = 0) { return Timestamp{seconds{secs} + nanoseconds{nanos}}; }

TEST(EntityRecords, CommonAndPathObservationDataAreWrittenSortedWithNulls) {
  EntityCommonData common{uuid("A1B2C3D4-0000-4000-8000-00000000000A"), uuid("00000000-0000-4000-8000-000000000001"),
                          uuid("00000000-0000-3000-8000-000000000002"), true, false, std::nullopt, "8.8.8.8",
                          "abc123", at(1714568829, 123456789)};
  // The uid's upper-case hex is written lower-case, and 123456789 ns comes out as .123456: the
  // text keeps whole microseconds and drops the rest.
  EXPECT_EQ(to_json_text(common.to_value()),
            R"({"client":"00000000-0000-4000-8000-000000000001","code_revision":"abc123","completed":false,)"
            R"("device_uid":"00000000-0000-3000-8000-000000000002","service":null,"succeeded":true,)"
            R"("target":"8.8.8.8","timestamp":"2024-05-01 13:07:09.123456","uid":"a1b2c3d4-0000-4000-8000-00000000000a"})");
  // A default path observation writes nil UUIDs and empty strings for unset members, and null for
  // its optional ones.
  PathObservationData path;
  path.timestamp = at(0);
  path.network_uid = "net";
  path.target_host = "example.com";
  EXPECT_EQ(to_json_text(path.to_value()),
            R"({"customer_uid":"00000000-0000-0000-0000-000000000000","global_config_metadata":"",)"
            R"("interface_name":"","interface_type":"","network_uid":"net","operator":null,)"
            R"("operator_network_key":null,"sensor_uid":"00000000-0000-0000-0000-000000000000",)"
            R"("service_uid":null,"target_host":"example.com","test_cycle_uid":null,)"
            R"("timestamp":"1970-01-01 00:00:00.000000"})");
  // One nanosecond before the epoch falls back to the previous second rather than rounding toward
  // zero.
  EXPECT_EQ(serialize_timestamp(at(-1, 999999999)), "1969-12-31 23:59:59.999999");
}

// A Wi-Fi run with three DNS servers, a known band and no AP name, shared by several tests.
Context wifi_context_run() {
  NetworkInterface nic{"wlan0", "AA:BB:CC:DD:EE:FF", "10.0.0.5", "Wi-Fi", "wifi"};
  WiFiContext wifi{std::nullopt, "Office", "36", DeviceConfigWifiBand::Five, "5.18", "11:22:33:44:55:66", "866.7", -67,
                   "802.11ac"};
  NetworkContext net{"10.0.0.1", {"1.1.1.1", "8.8.8.8", "9.9.9.9"}, "203.0.113.9", "ISP", true};
  return Context::make("meta", "wifi-key", nic, wifi, std::nullopt, "AA:BB:CC:DD:EE:FF", net);
}

TEST(RunContext, WifiAndEthernetMembersArePrefixedAndOnlyPresentWhenKnown) {
  // Only the first two DNS servers are written, band Five becomes "5", the unknown AP name is
  // null, and the NIC's display name fills both interface_name and operator.
  EXPECT_EQ(to_json_text(wifi_context_run().to_value()),
            R"({"data_version":"2","dhcp_server":null,"gateway":"10.0.0.1","global_config_metadata":"meta",)"
            R"("interface_name":"Wi-Fi","interface_type":"wifi","ip_address":"10.0.0.5",)"
            R"("mac_address":"AA:BB:CC:DD:EE:FF","network_key":"wifi-key","operator":"Wi-Fi",)"
            R"("primary_dns":"1.1.1.1","secondary_dns":"8.8.8.8","wifi_ap_mac":"11:22:33:44:55:66",)"
            R"("wifi_ap_name":null,"wifi_band":"5","wifi_bit_rate":"866.7","wifi_channel":"36",)"
            R"("wifi_frequency":"5.18","wifi_phy_mode":"802.11ac","wifi_signal_level":-67,"wifi_ssid":"Office"})");
  NetworkInterface nic{"eth0", "AA:BB:CC:DD:EE:FF", std::nullopt, "Ethernet", "ethernet"};
  // A wired run writes ethernet_ members and no wifi_ ones. Its single DNS server leaves
  // secondary_dns null, and public IP, ISP and the 802.1X flag do not appear in this form.
  auto wired = Context::make("m", "k", nic, std::nullopt, EthernetContext{true, "full", 1000000000}, "mac",
                             NetworkContext{std::nullopt, {"1.1.1.1"}, std::nullopt, std::nullopt, false});
  EXPECT_EQ(to_json_text(wired.to_value()),
            R"({"data_version":"2","dhcp_server":null,"ethernet_carrier_present":true,"ethernet_duplex_mode":"full",)"
            R"("ethernet_link_speed_bps":1000000000,"gateway":null,"global_config_metadata":"m",)"
            R"("interface_name":"Ethernet","interface_type":"ethernet","ip_address":null,"mac_address":"mac",)"
            R"("network_key":"k","operator":"Ethernet","primary_dns":"1.1.1.1","secondary_dns":null})");
}

TEST(RunContext, DebugAndDiagnosticForms) {
  NetworkContext empty;
  // The debug form lists members in declaration order with None and Some wrapping, while the
  // diagnostic JSON sorts its keys and writes nulls.
  EXPECT_EQ(empty.debug(),
            "NetworkContext { gateway_address: None, dns_servers: [], public_ip_address: None, isp: None, "
            "wired_dot1x_auth_detected: false }");
  EXPECT_EQ(to_json_text(empty.to_diagnostic_value()),
            R"({"dns_servers":[],"gateway_address":null,"isp":null,"public_ip_address":null,"wired_dot1x_auth_detected":false})");
  EXPECT_EQ(wifi_context_run().wifi_context->debug(),
            "WiFiContext { ap_name: None, ssid: \"Office\", channel: \"36\", band: Some(Five), frequency: "
            "Some(\"5.18\"), ap_mac: \"11:22:33:44:55:66\", bit_rate: \"866.7\", signal_level: -67, phy_mode: "
            "\"802.11ac\" }");
}

// One configured Wi-Fi network: config key, SSID name, optional Unicode name and band, and the
// unmanaged and anonymise flags.
struct WifiEntry {
  std::string key, name;
  std::optional<std::string> name_unicode;
  std::optional<DeviceConfigWifiBand> band;
  bool unmanaged = false, anonymise = false;
};

// Every config gets four Ethernet entries whose security is "open", absent, "Open" and empty, so
// the Ethernet lookup's rule is checked next to the Wi-Fi entries.
DeviceConfig config_from(const std::vector<WifiEntry>& wifi, bool test_unmanaged = true) {
  DeviceConfig config;
  config.global.test_unmanaged_networks = test_unmanaged;
  for (const auto& [key, security] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"open", "open"}, {"none", std::nullopt}, {"Open", "Open"}, {"empty", ""}}) {
    DeviceConfigEthernet e;
    e.ethernet.security = security;
    config.ethernet.emplace_back(key, e);
  }
  for (const auto& w : wifi) {
    DeviceConfigWifi entry;
    entry.ssid.name = w.name;
    entry.ssid.name_unicode = w.name_unicode;
    entry.ssid.band = w.band;
    entry.ssid.is_unmanaged_network = w.unmanaged;
    entry.anonymise_ssid = w.anonymise;
    config.wifi.emplace_back(w.key, entry);
  }
  return config;
}

// Two entries share the SSID Office, one with band Five and one with no band. u1 and u2 are
// unmanaged, and only u1 is anonymised.
const std::vector<WifiEntry> kWifi = {
    {"a", "Cafe", "Café", std::nullopt},
    {"b", "Office", std::nullopt, DeviceConfigWifiBand::Five},
    {"c", "Office", std::nullopt, std::nullopt},
    {"u1", "Guest", std::nullopt, std::nullopt, true, true},
    {"u2", "Other", std::nullopt, std::nullopt, true, false},
};

std::vector<std::string> keys(const std::vector<NetworkConfigMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.key);
  return out;
}

TEST(ConfigLookups, NetworksMatchBySsidBandAndSecurity) {
  const DeviceConfig config = config_from(kWifi);
  using V = std::vector<std::string>;
  // SSID matching is exact: the Unicode name finds a, while a case change or a trailing space
  // matches nothing. An entry with no band matches whatever band is asked for, but b matches only
  // Five.
  EXPECT_EQ(keys(find_wifi_configs(config, "Café", std::nullopt)), V{"a"});
  EXPECT_EQ(keys(find_wifi_configs(config, "Cafe", DeviceConfigWifiBand::Two)), V{"a"});
  EXPECT_EQ(keys(find_wifi_configs(config, "cafe", std::nullopt)), V{});
  EXPECT_EQ(keys(find_wifi_configs(config, "Office ", std::nullopt)), V{});
  EXPECT_EQ(keys(find_wifi_configs(config, "Office", DeviceConfigWifiBand::Five)), (V{"b", "c"}));
  EXPECT_EQ(keys(find_wifi_configs(config, "Office", std::nullopt)), V{"c"});
  // Ethernet entries match when security is exactly "open" or absent; "Open" and the empty string
  // do not match.
  EXPECT_EQ(keys(find_ethernet_configs(config)), (V{"open", "none"}));
  ASSERT_NE(unmanaged_network_config(config), nullptr);
  // The first unmanaged entry in config order is chosen, u1 before u2.
  EXPECT_EQ(unmanaged_network_config(config)->first, "u1");
}

TEST(ConfigLookups, UnmanagedNetworksAndAnonymisation) {
  const DeviceConfig config = config_from(kWifi);
  WiFiContext ctx;
  ctx.ssid = "Café";
  EXPECT_FALSE(ctx.is_unmanaged_network(config));  // configured by its unicode name
  ctx.ssid = "Home";
  // An SSID that no entry names counts as unmanaged only while test_unmanaged_networks is on.
  EXPECT_TRUE(ctx.is_unmanaged_network(config));
  EXPECT_FALSE(ctx.is_unmanaged_network(config_from(kWifi, false)));
  ctx.ap_name = "AP-7";
  // Anonymising replaces the SSID with the name of the anonymising unmanaged entry, and the AP
  // name with "Anonymous".
  ctx.anonymise_ssid(config);
  EXPECT_EQ(ctx.ssid, "Guest");
  EXPECT_EQ(ctx.ap_name, "Anonymous");

  log::Capture capture;
  WiFiContext untouched;
  untouched.ssid = "Home";
  // An unmanaged entry without the anonymise flag, and a config with no unmanaged entry, each
  // leave the SSID alone and log a different reason.
  untouched.anonymise_ssid(config_from({{"u2", "O", std::nullopt, std::nullopt, true, false}}));
  untouched.anonymise_ssid(config_from({}));
  EXPECT_EQ(untouched.ssid, "Home");
  EXPECT_EQ(capture.with_message("SSID anonymisation is disabled, returning early").size(), 1u);
  EXPECT_EQ(capture.with_message("No unmanaged network config with anonymise_ssid found").size(), 1u);
}

// Reads a test config from JSON with the given type and limiters text (null when none). A read
// failure is recorded as a test failure and a default config is returned so the caller can carry
// on.
TestConfigBase test_config(std::string type, std::string limiters = "null") {
  auto t = json::from_str<TestConfigBase>(
      R"({"service":"svc-1","service_category":"Internal","target":"t","host":"h.example","type":")" + type +
          R"(","limiters":)" + limiters + "}",
      TestConfigBase::read);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : TestConfigBase{};
}

// A frequency becomes an interval of its magnitude times 60 s (−15 gives 900 s), and a period its
// value times 60 s (0.5 gives 30 s, 0.0001 gives 6 ms). Unknown types are skipped and the first
// period is used (2 gives 120 s, not 3). Results must fit unsigned 64-bit seconds:
// 307445734561825860 × 60 = 18446744073709551600 fits, one more overflows. The smallest 64-bit
// integer, a negative period and 1e300 give no value either.
TEST(ConfigLookups, LimitersGivePacingAndRefuseValuesThatDoNotFit) {
  struct Case {
    std::string limiters;
    std::optional<Duration> interval, period;
  } cases[] = {
      {R"([{"type":"frequency","value":-15}])", Duration{900, 0}, std::nullopt},
      {R"([{"type":"frequency","value":0}])", Duration{0, 0}, std::nullopt},
      {R"([{"type":"period","value":0.5}])", std::nullopt, Duration{30, 0}},
      {R"([{"type":"other"},{"type":"period","value":2},{"type":"period","value":3}])", std::nullopt, Duration{120, 0}},
      {R"([{"type":"frequency","value":5},{"type":"period","value":0.0001}])", Duration{300, 0}, Duration{0, 6000000}},
      {R"([{"type":"frequency","value":307445734561825860}])", Duration{18446744073709551600ull, 0}, std::nullopt},
      {R"([{"type":"frequency","value":307445734561825861}])", std::nullopt, std::nullopt},
      {R"([{"type":"frequency","value":-9223372036854775808}])", std::nullopt, std::nullopt},
      {R"([{"type":"period","value":-1}])", std::nullopt, std::nullopt},
      {R"([{"type":"period","value":1e300}])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limiters);
    const auto t = test_config("ping", c.limiters);
    EXPECT_EQ(test_interval(t), c.interval);
    EXPECT_EQ(test_period(t), c.period);
  }
  // A negative period also writes exactly one warning.
  log::Capture capture(log::Level::Warn);
  (void)test_period(test_config("ping", R"([{"type":"period","value":-1}])"));
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(ConfigLookups, FeatureFlagsAndIperf3Filter) {
  DeviceConfigGlobalFeatures none;
  // Unset flags are written as null in a fixed member order, and string values are escaped.
  EXPECT_EQ(feature_flags_json(none),
            R"({"workstation_zeruz_capture_path_observations":null,)"
            R"("workstation_zeruz_dangerous_internal_only_windows_path_observation_testing":null,)"
            R"("workstation_zeruz_log_level_override":null,"workstation_zeruz_periodic_log_upload_interval":null,)"
            R"("workstation_zeruz_iperf3":null})");
  DeviceConfigGlobalFeatures some{true, false, std::string("tr\"ace"), 60u, true};
  EXPECT_EQ(feature_flags_json(some),
            R"({"workstation_zeruz_capture_path_observations":true,)"
            R"("workstation_zeruz_dangerous_internal_only_windows_path_observation_testing":false,)"
            R"("workstation_zeruz_log_level_override":"tr\"ace","workstation_zeruz_periodic_log_upload_interval":60,)"
            R"("workstation_zeruz_iperf3":true})");
  // With the iperf3 flag unset, tests typed iperf3 in any letter case are removed while iperf3x is
  // kept, and the entry with no tests stays. With the flag on, the matches pass through unchanged.
  std::vector<NetworkConfigMatch> matches{
      {"k", {test_config("iperf3"), test_config("IPERF3"), test_config("iperf3x"), test_config("ping")}}, {"e", {}}};
  auto filtered = filter_iperf3_tests(matches, none);
  ASSERT_EQ(filtered.size(), 2u);
  ASSERT_EQ(filtered[0].tests.size(), 2u);
  EXPECT_EQ(filtered[0].tests[0].type, "iperf3x");
  EXPECT_EQ(filter_iperf3_tests(matches, some), matches);
}

TEST(ServiceConfigBuilder, TestsConvertOrAreSkippedWithTheirReason) {
  // Protocol text is trimmed and upper-cased, so " tcp " becomes TCP. The category "internal "
  // comes out as EXTERNAL in the common part.
  auto iperf = json::from_str<TestConfigBase>(
                   R"({"service":"svc-9","service_category":"internal ","target":"t","host":"h","type":"iperf3",)"
                   R"("protocol":" tcp ","direction":"reverse","port_start":5201,"port_end":5210,)"
                   R"("parallel_streams":2,"window_size_kbyte":64,"test_time_seconds":10})",
                   TestConfigBase::read)
                   .value();
  auto http = test_config("http_get");
  http.protocol = "http";
  http.validate_status_code = true;
  http.port = 80;
  auto https = http;
  https.protocol = "HTTPS";
  https.path = "/health";
  auto tcp = test_config("port_open");
  auto tcp443 = tcp;
  tcp443.port = 443;
  std::vector<TestConfigBase> tests{iperf, test_config("ping"), http, https, tcp, tcp443, test_config("PING")};
  // The first test's frequency of 5 gives the service interval, 5 × 60 = 300 s, and the common
  // part takes that test's category and host.
  tests[0].limiters = std::vector<ConfigLimiter>{ConfigLimiter{ConfigLimiter::Frequency{5}}};

  log::Capture capture;
  auto config = service_config_from_test_configs(tests);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->service_test_interval, (Duration{300, 0}));
  // Of seven tests four convert. The http test with protocol "http" and the port_open test without
  // a port are skipped with the errors logged below, in that order. PING is skipped as unsupported
  // because type names are matched case-sensitively, and HTTPS sets secure.
  EXPECT_EQ(to_json_text(*config),
            R"({"common":{"service_category":"EXTERNAL","host":"h","path_analysis":null},"tests_for_service":[)"
            R"({"type":"Iperf3","content":{"host":"h","protocol":"TCP","direction":"REVERSE","port_start":5201,)"
            R"("port_end":5210,"target_bandwidth":null,"window_size_kbyte":64,"test_time_seconds":10,"parallel_streams":2}},)"
            R"({"type":"IcmpPing","content":{}},)"
            R"({"type":"HttpGet","content":{"secure":true,"port":80,"path":"/health","validate_status_code":true,"validate_ssl_cert":false}},)"
            R"({"type":"TcpPing","content":{"port":443}}]})");
  auto errors = capture.with_message("Error while parsing ServiceConfig Test");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(*errors[0].field("err"), "protocol is missing in test config for svc-1");
  EXPECT_EQ(*errors[1].field("err"), "port is missing in test config for svc-1");
  EXPECT_EQ(capture.with_message("Received configuration for unsupported test type PING").size(), 1u);

  auto no_status = test_config("http_get");
  no_status.protocol = "HTTPS";
  // An HTTPS test without validate_status_code fails on its own with the missing-member error.
  EXPECT_EQ(test_from_test_config(no_status).error().message(),
            "error_on_status_code is missing in test config for svc-1");
  EXPECT_EQ(service_config_from_test_configs(std::vector<TestConfigBase>{}).error().message(),
            "Error parsing service config: Can't parse service config from empty list of tests");
  auto hostless = test_config("ping");
  hostless.host.reset();
  // A first test lacking a host fails the whole config, even though the second one has a host.
  EXPECT_EQ(service_config_from_test_configs(std::vector<TestConfigBase>{hostless, test_config("ping")}).error().message(),
            "host is missing in test config for svc-1");
  // Each test variant is written as a type name plus its content object.
  EXPECT_EQ(to_json_text(tarnwick::Test{DeviceGatewayConnectivityParams{"https://gw"}}),
            R"({"type":"DeviceGatewayConnectivity","content":{"url":"https://gw"}})");
  EXPECT_EQ(to_json_text(tarnwick::Test{VoipMosParams{5060}}), R"({"type":"VoipMos","content":{"port":5060}})");
}

// Fixes now and the new UUID so completed issues come out the same on every run.
IssueEnvironment fixed_environment() {
  IssueEnvironment env;
  env.now = [] { return at(1700000000, 987654321); };
  env.new_uuid = [] { return uuid("11111111-2222-4333-8444-555555555555"); };
  return env;
}

// Detail as a script emits it: a placeholder context, and test and test_error with only some
// members, which completion fills in.
constexpr std::string_view kDetail =
    R"({"context":{"network_key":"script"},"interface":"wlan0","interface_type":"wifi","ssid":"",)"
    R"("test":{"host":"h","type":"ping"},"test_error":{"code":"E1","returncode":-1,"message":"é\n"}})";

std::string extra_text() { return R"({"detail":)" + std::string(kDetail) + R"(,"service":"script"})"; }

struct IssueRun {
  TarnwickResult<void> result;
  JsonValue issue;
};

// Completes an issue with the given or default Wi-Fi context and fixed common data. The checks
// confirm that to_api_json moves both inputs out, leaving them empty.
IssueRun complete(JsonValue issue, JsonValue context = {}) {
  if (context.is_null()) context = wifi_context_run().to_value();
  EntityCommonData data{uuid("00000000-0000-4000-8000-0000000000aa"), {}, {}, false, true, std::string("svc"), "t",
                        "rev", at(1700000000)};
  JsonValue common = data.to_value();
  auto result = to_api_json(context, common, issue, fixed_environment());
  EXPECT_TRUE(context.empty());
  EXPECT_TRUE(common.empty());
  return {std::move(result), std::move(issue)};
}

TEST(Issue, CompletedIssueCarriesContextCommonDataAndRewrittenDetail) {
  JsonValue issue = {{"code", "DNS_FAIL"}, {"start_time", 0}, {"issue_uid", "script-id"}, {"timestamp", "x"},
                     {"json_extra", extra_text()}};
  auto run = complete(issue);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  // Completion gives a fresh issue_uid, writes start_time 0 as the epoch, and takes the timestamp
  // from the common data (1700000000 s) in place of the emitted text.
  EXPECT_EQ(run.issue["issue_uid"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(run.issue["start_time"], "1970-01-01 00:00:00.000000");
  EXPECT_EQ(run.issue["timestamp"], "2023-11-14 22:13:20.000000");
  // Inside json_extra the detail context is rebuilt from the run context with units added (5.18
  // GHz, 866.7 Mbps, −67 dBm). Absent test and error members become null, and service takes the
  // common data's value.
  EXPECT_EQ(run.issue["json_extra"],
            R"({"detail":{"context":{"network_key":"wifi-key","interface_name":"Wi-Fi","interface_type":"wifi",)"
            R"("ip_address":"10.0.0.5","dhcp_server":null,"gateway":"10.0.0.1","primary_dns":"1.1.1.1",)"
            R"("secondary_dns":"8.8.8.8","wifi_ssid":"Office","wifi_channel":"36","wifi_frequency":"5.18 GHz",)"
            R"("wifi_ap_mac":"11:22:33:44:55:66","wifi_bit_rate":"866.7 Mbps","wifi_signal_level":"-67 dBm",)"
            R"("wifi_phy_mode":"802.11ac","mac_address":"AA:BB:CC:DD:EE:FF"},"interface":"wlan0",)"
            R"("interface_type":"wifi","ssid":"","test":{"host":"h","protocol":null,"service":null,"type":"ping"},)"
            R"("test_error":{"code":"E1","command":null,"detail":null,"message":"é\n","returncode":-1,)"
            R"("slug":null,"stderr":null,"stdout":null,"type":null}},"service":"svc"})");
  // Written as a whole with keys in byte order.
  const std::string text = to_json_text(run.issue);
  EXPECT_LT(text.find("\"client\""), text.find("\"code\""));
  EXPECT_LT(text.find("\"code\""), text.find("\"code_revision\""));
}

// A start time that is a whole, in-range number of seconds is used (−1 is one second before the
// epoch). A fraction, a string or an out-of-range number falls back to the environment's now, cut
// to microseconds (.987654). An object json_extra with no detail is written back as sorted JSON
// text, while an array or a number stays as it is and is logged.
TEST(Issue, JsonExtraVariantsAndStartTimes) {
  struct Case {
    JsonValue extra;
    JsonValue start_time;
    std::string expected_extra;  // the compact text of the resulting member
    std::string expected_start;
  } cases[] = {
      {JsonValue::object({{"service", "mine"}, {"z", 1}, {"a", {{"context", 1}}}}), -1,
       R"("{\"a\":{\"context\":1},\"service\":\"\\\"svc\\\"\",\"z\":1}")", "1969-12-31 23:59:59.000000"},
      {JsonValue::object({{"b", 1.5}}), 0.5, R"("{\"b\":1.5}")", "2023-11-14 22:13:20.987654"},
      {JsonValue::array({1, 2}), "0", "[1,2]", "2023-11-14 22:13:20.987654"},
      {42, 9223372036854775807, "42", "2023-11-14 22:13:20.987654"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_json_text(c.extra));
    log::Capture capture;
    auto run = complete({{"code", "C"}, {"json_extra", c.extra}, {"start_time", c.start_time}});
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(to_json_text(run.issue["json_extra"]), c.expected_extra);
    EXPECT_EQ(run.issue["start_time"], c.expected_start);
    if (!c.extra.is_object()) {
      EXPECT_EQ(capture.with_message("Incorrect type given for JSON_EXTRA field of Issue. Given: " +
                                     to_json_text(c.extra)).size(), 1u);
    }
  }
  // Without json_extra the issue still completes, and a log line says so.
  log::Capture capture;
  auto absent = complete({{"code", "C"}});
  EXPECT_TRUE(absent.result.has_value());
  EXPECT_EQ(capture.with_message("There is no JSON_EXTRA field inside of the issue.").size(), 1u);
}

// Any json_extra text that cannot be read fails the whole call as InvalidJsonDataEmitted, keeping
// the reader's message with line and column. Checked are required members, exact lower-case
// interface types, the i64 range, member types, duplicates and empty text.
TEST(Issue, UnreadableJsonExtraTextFailsTheCall) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"detail":{"interface_type":"wifi","test":{},"test_error":{"code":"E"}}})",
       "missing field `returncode` at line 1 column 70"},
      {R"({"detail":{"interface_type":"wifi","test":{},"test_error":{"code":"E","returncode":1.5}}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 86"},
      {R"({"detail":{"interface_type":"wifi","test":{},"test_error":{"code":"E","returncode":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 102"},
      {R"({"detail":{"interface_type":"WiFi"}})", "unknown variant `WiFi`, expected `ethernet` or `wifi` at line 1 column 34"},
      {R"({"detail":{"interface_type":null}})", "expected value at line 1 column 29"},
      {R"({"Detail":{},"service":"x"})", "missing field `detail` at line 1 column 27"},
      {R"([{"interface_type":{"ethernet":null},"test":[null,null,null,null],"test_error":{"code":"E","returncode":0}}])",
       "invalid length 1, expected struct ApiIssueJsonExtra with 2 elements at line 1 column 108"},
      {R"({"detail":{"interface_type":"wifi","test":null,"test_error":{"code":"E","returncode":0}}})",
       "invalid type: null, expected struct Test at line 1 column 46"},
      {R"({"detail":{"interface_type":"wifi","context":{"wifi_channel":6}}})",
       "invalid type: integer `6`, expected a string at line 1 column 62"},
      {R"({"service":null,"service":null})", "duplicate field `service` at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto run = complete({{"code", "C"}, {"json_extra", c.text}});
    ASSERT_FALSE(run.result.has_value()) << c.text;
    EXPECT_EQ(run.result.error().kind(), TarnwickError::Kind::InvalidJsonDataEmitted);
    EXPECT_EQ(run.result.error().message(), "Failed to coerce emitted data to JSON value: " + c.message) << c.text;
  }
  // Array forms and extra keys are accepted.
  auto ok = api_issue_json_extra_from_str(
      R"([[null,null,{"ethernet":null},null,[null,null,null,null],{"code":"E","returncode":0,"x":[[[{}]]]}],"svc"] )");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->service, "svc");
  EXPECT_EQ(ok->detail.interface_type, IssueInterfaceType::Ethernet);
}

TEST(Issue, ContextFiguresAndValueReaders) {
  // Text figures are reparsed and given units: "54.0" becomes 54 Mbps and "+5" drops its sign.
  JsonValue context = {{"wifi_bit_rate", "54.0"}, {"wifi_frequency", "2.412"}, {"wifi_signal_level", "+5"}};
  auto c = api_issue_json_extra_context_from_context(context);
  EXPECT_EQ(c.wifi_bit_rate, "54 Mbps");
  EXPECT_EQ(c.wifi_frequency, "2.412 GHz");
  EXPECT_EQ(c.wifi_signal_level, "5 dBm");
  // A rate carrying its own unit text cannot be read and becomes empty. A numeric signal level is
  // accepted, but a numeric channel is dropped because a string is required.
  context = {{"wifi_bit_rate", "866.7 Mb/s"}, {"wifi_signal_level", -67}, {"wifi_channel", 6}};
  c = api_issue_json_extra_context_from_context(context);
  EXPECT_EQ(c.wifi_bit_rate, "");
  EXPECT_EQ(c.wifi_signal_level, "-67 dBm");  // kept although the run context gives a number
  EXPECT_EQ(c.wifi_channel, std::nullopt);
  EXPECT_EQ(api_issue_json_extra_context_from_context(JsonValue::object()), ApiIssueJsonExtraContext{});
  EXPECT_EQ(parse_wifi_bit_rate("5.50").value(), 5.5f);
  // 2147483648 is one past the 32-bit signed maximum, so the signal level is refused with a
  // JsonParsingError naming its type.
  EXPECT_EQ(parse_wifi_signal_level("2147483648").error().debug(),
            R"(JsonParsingError { type_being_parsed: "WifiSignalLevel", input_string: "2147483648" })");
  // Both readers refuse empty text, a bare sign, surrounding spaces, hex and a trailing sign.
  for (const auto* bad : {"", "+", " 5", "5 ", "0x10", "1-"}) {
    EXPECT_FALSE(parse_wifi_signal_level(bad).has_value()) << bad;
    EXPECT_FALSE(parse_wifi_frequency(bad).has_value()) << bad;
  }
}

TEST(Issue, EmittedIssueParseAndPcapSetting) {
  // Completion replaced the emitted service 5 with the common data's "svc". With no start_time it
  // used now cut to microseconds, which parse reads back as 987654000 ns. network_key comes from
  // the run context.
  auto run = complete({{"code", "C"}, {"json_extra", extra_text()}, {"service", 5}});
  auto parsed = EmittedIssue::parse(run.issue);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->code, "C");
  EXPECT_EQ(parsed->network_key, "wifi-key");
  EXPECT_EQ(parsed->service, "svc");
  EXPECT_EQ(parsed->start_time, at(1700000000, 987654000));
  EXPECT_TRUE(parsed->seen);
  EXPECT_FALSE(parsed->resolved);

  JsonValue broken = run.issue;
  // Five fractional digits do not match the six-digit form, so the start time is refused.
  broken["start_time"] = "2024-05-01 13:07:09.00000";
  EXPECT_EQ(EmittedIssue::parse(broken).error().kind(), TarnwickError::Kind::InvalidDataEmitted);
  broken = run.issue;
  broken.erase("network_key");
  EXPECT_EQ(EmittedIssue::parse(broken).error().message(),
            "Unrecognized entity type emitted: Could not retrieve network key from Emitted Issue");
  broken = run.issue;
  broken["issue_uid"] = "nope";
  EXPECT_EQ(EmittedIssue::parse(broken).error().message().rfind("Unrecognized entity type emitted: Unable to parse uuid for issue: ", 0), 0u);
  broken = run.issue;
  // A non-string service set after completion reads as no service rather than as an error.
  broken["service"] = 5;
  EXPECT_EQ(EmittedIssue::parse(broken)->service, std::nullopt);

  struct Case {
    std::optional<bool> enabled;
    std::optional<std::string> mode;
    PcapSetting expected;
  } cases[] = {{true, "light", PcapSetting::Light}, {true, "full", PcapSetting::Full}, {true, std::nullopt, PcapSetting::None},
               {true, "Full", PcapSetting::None},   {false, "full", PcapSetting::None}, {std::nullopt, "full", PcapSetting::None}};
  // Only an enabled capture with exactly "light" or "full" gives a setting. Anything else,
  // including "Full" or an unknown enabled state, gives None.
  for (const auto& c : cases) EXPECT_EQ(pcap_setting(PcapConfiguration{c.enabled, c.mode, std::nullopt}), c.expected);
}

TEST(UploadEvents, BodiesUnderAFixedClock) {
  // The fixed clock is 1741064767 s plus 120 ms after the epoch.
  auto clock = [] { return system_clock::time_point{} + seconds{1741064767} + milliseconds{120}; };
  using namespace entity_uploader::events;
  EXPECT_EQ(serialize(app_resource_utilization_event({}, clock)),
            R"({"code":"WORKSTATION_ZERUZ_APP_RESOURCE_UTILIZATION","timestamp":"2025-03-04T05:06:07.120+00:00",)"
            R"("message":"Resource utilization of the workstation agent","detail":{"AppResourceUtilization":)"
            R"({"cpu_usage":null,"memory_bytes":null,"virtual_memory_bytes":null,"total_read_bytes":null,)"
            R"("total_written_bytes":null,"accumulated_cpu_time":null,"run_time":null,"system_memory_bytes":null,)"
            R"("system_cpu_cores":null}}})");
  // NaN CPU usage is written as null and negative figures as they are. The 0.1f below is written
  // as 0.1, the shortest text that reads back as the same float.
  AppResourceUtilization figures{std::numeric_limits<float>::quiet_NaN(), -1, 2, 3, 4, 5, 6, 7, -8};
  EXPECT_NE(serialize(app_resource_utilization_event(figures, clock)).find(R"({"cpu_usage":null,"memory_bytes":-1,)"),
            std::string::npos);
  figures.cpu_usage = 0.1f;
  EXPECT_NE(serialize(app_resource_utilization_event(figures, clock)).find(R"("cpu_usage":0.1,)"), std::string::npos);
  // Quotes and line feeds in the version are escaped, and é is written unescaped.
  EXPECT_EQ(serialize(app_version_information_event("1.2 \"beta\"\n", "é", clock)),
            R"({"code":"WORKSTATION_ZERUZ_APP_VERSION_INFORMATION","timestamp":"2025-03-04T05:06:07.120+00:00",)"
            R"("message":"Application information of the workstation agent","detail":{"AppVersionInformation":)"
            R"({"version":"1.2 \"beta\"\n","commit_hash":"é"}}})");
  EXPECT_EQ(serialize(log_upload_event(DebugLogUploadType::Periodic, "0f0e0d0c-0000-4000-8000-000000000000", clock)),
            R"({"code":"WORKSTATION_ZERUZ_LOG_UPLOAD","timestamp":"2025-03-04T05:06:07.120+00:00",)"
            R"("message":"Log upload metadata","detail":{"LogUpload":{"log_type":"periodic",)"
            R"("log_file_uid":"0f0e0d0c-0000-4000-8000-000000000000"}}})");
  const auto base = system_clock::time_point{} + seconds{1741064767};
  // Fraction digits follow the precision needed: none for whole seconds, 3 for 120 ms, 6 for 1 µs
  // and 9 for 123456700 ns.
  EXPECT_EQ(rfc3339_timestamp(base), "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(rfc3339_timestamp(base + microseconds{1}), "2025-03-04T05:06:07.000001+00:00");
  EXPECT_EQ(rfc3339_timestamp(base + nanoseconds{123456700}), "2025-03-04T05:06:07.123456700+00:00");
}

// A pre-signed URL reads from an object, where unknown members are ignored and names are
// case-sensitive, or from a two-element array in uid, url order. Missing, duplicate and extra
// elements are refused.
TEST(ApiRecords, ReadByTheCommonRules) {
  struct Case {
    std::string text;
    std::string expected;  // the record rendered, or the error
  } cases[] = {
      {R"({"url":"u","uid":"i","x":[1,{"y":2}]})", "i|u"},
      {R"(["i","u"])", "i|u"},
      {R"({"uid":"i"})", "missing field `url` at line 1 column 11"},
      {R"({"uid":"i","uid":"j","url":"u"})", "duplicate field `uid` at line 1 column 16"},
      {R"(["i"])", "invalid length 1, expected struct PreSignedUrl with 2 elements at line 1 column 5"},
      {R"(["i","u","x"])", "trailing characters at line 1 column 10"},
      {R"({"URL":"u","uid":"i"})", "missing field `url` at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<PreSignedUrl>(c.text, read_pre_signed_url);
    EXPECT_EQ(r ? r->uid + "|" + r->url : r.error().to_string(), c.expected) << c.text;
  }
  // encrypted may be null in the object form. In the array form it is the second element, and both
  // elements are required.
  EXPECT_EQ(json::from_str<PcapUploadResponse>(R"({"url":"u","encrypted":null})", read_pcap_upload_response)->encrypted,
            std::nullopt);
  EXPECT_EQ(json::from_str<PcapUploadResponse>(R"(["u",true])", read_pcap_upload_response)->encrypted, true);
  EXPECT_FALSE(json::from_str<PcapUploadResponse>(R"(["u"])", read_pcap_upload_response).has_value());
  EXPECT_EQ(json::from_str<DevProcedureVersion>(R"({"name":"n","version":"1"})", read_dev_procedure_version)
                .error()
                .message,
            "missing field `procedure`");
  // A version list may mix object and array entries, but a numeric version is refused.
  auto list = json::from_str<std::vector<ProcedureVersion>>(R"([{"name":"a","version":"1"},["b","2"]])",
                                                            read_procedure_versions);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(json::from_str<std::vector<ProcedureVersion>>(R"([{"name":"a","version":1}])", read_procedure_versions)
                   .has_value());
}

// Script value double: reports a fixed kind and type name, answers success for the name "success"
// and the message for any other name.
class FakeScriptValue : public procedure::models::ScriptValueView {
 public:
  FakeScriptValue(bool object, std::string type, Property success, Property message)
      : object_(object), type_(std::move(type)), success_(std::move(success)), message_(std::move(message)) {}
  bool is_object() const override { return object_; }
  std::string type_name() const override { return type_; }
  Property property(std::string_view name) const override { return name == "success" ? success_ : message_; }

 private:
  bool object_;
  std::string type_;
  Property success_, message_;
};

TEST(ScriptResults, ExecutionResultAndAsAnswer) {
  using procedure::models::AsLookupResponse;
  using procedure::models::ExecutionResult;
  using P = procedure::models::ScriptValueView::Property;
  // Success needs the success property to be boolean true, and then the message is ignored.
  // Otherwise a present message becomes the failure text, and the fallback text is used when it is
  // absent or the value is not an object.
  const std::string fallback = "non-Object Execution Result returned from procedure";
  struct Case {
    FakeScriptValue value;
    ExecutionResult expected;
  } cases[] = {
      {{true, "object", P{true}, P{std::string("dropped")}}, {ExecutionResult::Success{}}},
      {{true, "object", P{false}, P{}}, {ExecutionResult::Failure{fallback}}},
      {{true, "object", P{}, P{std::string("why")}}, {ExecutionResult::Failure{"why"}}},
      {{true, "object", P{std::string("true")}, P{}}, {ExecutionResult::Failure{fallback}}},
      {{false, "undefined", P{}, P{}}, {ExecutionResult::Failure{fallback}}},
      {{false, "number", P{}, P{}}, {ExecutionResult::Failure{fallback}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecutionResult::from_script_value(c.value), c.expected);
  log::Capture capture;
  (void)ExecutionResult::from_script_value(FakeScriptValue(true, "object", P{false}, P{}));
  // The fallback path logs the value's type name, here "object".
  EXPECT_EQ(capture.with_message("Received non-Object type when converting Execution Result: object").size(), 1u);

  // Absent members are left out, and strings are escaped.
  EXPECT_EQ((AsLookupResponse{true, std::string("AS13335"), std::nullopt}.to_json()), R"({"success":true,"asn":"AS13335"})");
  EXPECT_EQ((AsLookupResponse{false, std::nullopt, std::string("no \"route\"")}.to_json()),
            R"({"success":false,"error":"no \"route\""})");
}

}  // namespace
}  // namespace tarnwick::models
