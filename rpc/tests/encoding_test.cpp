// Byte-exact encodings: every case encodes to its bytes, decodes from them to the same values
// (presence included) and encodes back to the same bytes.
#include "rpc/tests/support.hpp"

namespace tarnwick_rpc::testing {
namespace {

// The encoding of -1, used for enum and integer fields alike. Negative values are sign-extended to
// 64 bits, which takes the maximum of ten varint bytes.
constexpr const char* minus_one = "FF FF FF FF FF FF FF FF FF 01";

// One byte-exact case: the message in text format, its expected encoding in hex, and whether it
// should survive decoding.
struct EncodeCase {
  const char* type;
  const char* text;       // the message, in the text format
  std::string bytes;      // its encoding, in hex
  bool round_trip = true; // false where decoding cannot give the value back (negative zero)
};

// Joins two hex pieces with a space so that minus_one can follow a key byte or a length.
std::string with(std::string a, std::string b) { return a + " " + b; }

// Fields without presence are left out at their default, so message: RUNTIME_CONFIGURED, dns_time:
// 0 and timeout: 0 write nothing. Fields with presence, and oneof members, are written even when
// zero: failure: 0 gives 30 00. Fields go out in field-number order whatever the text order, so
// cpu_information comes before wifi_driver_version. memory_bytes: 300 gives AC 02, from 300 & 0x7F
// = 0x2C with the high bit set, then 300 >> 7 = 2. port: 70000 gives F0 A2 04. Field 16 as a
// length-delimited field needs the two-byte key 82 01.
const EncodeCase encode_cases[] = {
    // Head
    {"tarnwick.CreateMessageRequest", "message: RUNTIME_CONFIGURED", ""},
    {"tarnwick.WarningMessage.CreateMessageRequest", "message: NO_TEST_CONFIG", ""},
    {"tarnwick.WarningMessage.ClearMessageRequest", "message: TESTING_DISABLED", "08 03"},
    {"tarnwick.ErrorMessage.CreateMessageRequest", "message: 6", "08 06"},
    {"tarnwick.ErrorMessage.ClearMessageRequest", "message: -1", with("08", minus_one)},
    {"tarnwick.GetKeyValueResponse", "value: ''", "0A 00"},
    {"tarnwick.GetKeyValueResponse", "", ""},
    {"tarnwick.SetKeyValuePayload", "key: 'k' value: ''", "0A 01 6B"},
    {"tarnwick.Logging.DebugLogsRequest", "options {}", "0A 00"},
    {"tarnwick.Logging.DebugLogsRequest", "", ""},
    {"tarnwick.AppActivity", "system_memory_bytes: 0 system_cpu_cores: 0", "40 00 48 00"},
    {"tarnwick.AppActivity", "cpu_usage: 1 memory_bytes: 300", "0D 00 00 80 3F 10 AC 02"},
    {"tarnwick.ServiceStateRequest",
     "service_states { service_uid: 'a' } service_states {} service_states { state: 'ok' }",
     "0A 03 0A 01 61 0A 00 0A 04 22 02 6F 6B"},
    {"tarnwick.UpdateProvisionedDeviceRequest", "customer_name: 'c' uid: 'u'", "0A 01 63 1A 01 75"},
    {"tarnwick.ShutdownRequest", "status_code: -1", with("08", minus_one)},
    {"tarnwick.CheckShutdownResponse", "shutdown_requested: true", "08 01"},
    {"tarnwick.GetDeviceContextResponse", "mac_address: '' os_version: ''", "22 00"},
    {"google.protobuf.Empty", "", ""},
    // System
    {"tarnwick.SystemActivity.Response", "", ""},
    {"tarnwick.SystemActivity.Response", "memory_utilization: 0", "2D 00 00 00 00"},
    {"tarnwick.SystemActivity.Response",
     "battery_level: 1 cpu_temperature: 1 cpu_utilization: 1 device_temperature: 1 "
     "memory_utilization: 1 os_disk_utilization: 1",
     "0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F 25 00 00 80 3F 2D 00 00 80 3F 35 00 00 80 3F"},
    {"tarnwick.SystemInformation.Response", "model: ''", "1A 00"},
    {"tarnwick.SystemInformation.Response", "wifi_driver_version: 'v' cpu_information: 'c'",
     "0A 01 63 42 01 76"},
    // Layered HTTP probe
    {"tarnwick.CurlRequest", "", ""},
    {"tarnwick.CurlRequest", "max_time: 4294967295", "48 FF FF FF FF 0F"},
    {"tarnwick.CurlRequest", "upload_file: 'x' capture_output: true", "82 01 01 78 A0 01 01"},
    {"tarnwick.CurlRequest", "url: 'u' verbose: true headers { value: 'v' } insecure: 'false'",
     "0A 01 75 28 01 42 03 12 01 76 6A 05 66 61 6C 73 65"},
    {"tarnwick.CurlResponse", "dns_time: 0", ""},
    {"tarnwick.CurlResponse", "dns_time: -0", "", false},
    {"tarnwick.CurlResponse", "dns_time: nan", "21 00 00 00 00 00 00 F8 7F"},
    {"tarnwick.CurlResponse", "connect_time: 1.5", "29 00 00 00 00 00 00 F8 3F"},
    {"tarnwick.CurlResponse", "bytes: -1 throughput: -1", with(with("58", minus_one), with("60", minus_one))},
    // HTTP request and certificate
    {"tarnwick.HttpRequest", "body: '' timeout: 0", "22 00 30 00"},
    {"tarnwick.HttpRequest", "port: 0", "38 00"},
    {"tarnwick.HttpRequest", "method: 'GET' headers {} secure: true", "0A 03 47 45 54 1A 00 48 01"},
    {"tarnwick.HttpResponse", "", ""},
    {"tarnwick.HttpResponse", "failure: 0", "30 00"},
    {"tarnwick.HttpResponse", "failure: -1", with("30", minus_one)},
    {"tarnwick.HttpResponse", "success { status_code: 200 headers {} }", "0A 05 10 C8 01 1A 00"},
    {"tarnwick.SslGetCertInfoResponse", "failure {}", "32 00"},
    {"tarnwick.SslGetCertInfoResponse", "success {}", "0A 00"},
    {"tarnwick.CertInfo", "peer_certificates: '' peer_certificates: 'a'", "0A 00 0A 01 61"},
    {"tarnwick.SslGetCertInfoRequest", "port: 4294967295", "10 FF FF FF FF 0F"},
    // Throughput and traceroute
    {"tarnwick.Iperf3.Request", "protocol: -1", with("10", minus_one)},
    {"tarnwick.Iperf3.Request", "port: 70000 reverse: true", "18 01 20 F0 A2 04"},
    {"tarnwick.Iperf3.Response", "elapsed_time_seconds: 0", ""},
    {"tarnwick.Iperf3.Response", "elapsed_time_seconds: -0", "", false},
    {"tarnwick.Iperf3.Response", "elapsed_time_seconds: 1 tx_bytes: 1", "0D 00 00 80 3F 10 01"},
    {"tarnwick.IcmpTracerouteRequest", "packetsize: 56", "20 38"},
    {"tarnwick.IcmpTracerouteResponse", "", ""},
    {"tarnwick.IcmpTracerouteResponse", "items {}", "0A 00"},
    {"tarnwick.IcmpTracerouteItem", "rtt1: nan rtt3: 1", "1D 00 00 C0 7F 2D 00 00 80 3F"},
    // Ping
    {"tarnwick.TcpPing.Request", "tos: 0 timeout: 0 interval_ms: 0", "30 00 38 00 40 00"},
    {"tarnwick.TcpPing.Request", "target_ip: 'x'", "0A 01 78"},
    {"tarnwick.IcmpPing.Request", "timeout: 0", ""},
    {"tarnwick.IcmpPing.Request", "interval_ms: 0", "28 00"},
    {"tarnwick.TcpPing.Response",
     "target_ip: 'x' target_port: 80 failure { failure_reason: SOCKET_INSTANTIATION }",
     "0A 01 78 10 50 22 02 08 01"},
    {"tarnwick.TcpPing.Response", "success {}", "1A 00"},
    {"tarnwick.TcpPing.Response", "failure {}", "22 00"},
    {"tarnwick.IcmpPing.Response", "target: 'x' failure {}", "0A 01 78 1A 00"},
    {"tarnwick.TcpPing.Item", "rtt_ms: 0", "10 00"},
    {"tarnwick.TcpPing.Item", "source_port: 1 error: 7", "08 01 18 07"},
    {"tarnwick.IcmpPing.Item", "rtt_ms: 0", "28 00"},
    {"tarnwick.IcmpPing.Item", "error: -2", "30 FE FF FF FF FF FF FF FF FF 01"},
    {"tarnwick.TcpPing.SuccessResponse", "items { rtt_ms: 3 } items {} mtr_sent_packets: 2",
     "0A 02 10 03 0A 00 18 02"},
    // Path observation
    {"tarnwick.PathObservation.Request", "", ""},
    {"tarnwick.PathObservation.Request", "sport: 0", "18 00"},
    {"tarnwick.PathObservation.Response", "total_time: 0", ""},
    {"tarnwick.PathObservation.Response", "total_time: nan", "1D 00 00 C0 7F"},
    {"tarnwick.Path", "nodes { ttl: 5 }", "0A 02 18 05"},
    {"tarnwick.Path", "nodes {} rtt: 0 is_destination_reachable: true", "0A 00 15 00 00 00 00 18 01"},
    {"tarnwick.Node", "ip_address: '' rtt: 0 sport: 0 dport: 0", "0A 00 15 00 00 00 00 20 00 28 00"},
    // DNS
    {"tarnwick.ResolveDnsRequest", "dns_server: ''", "0A 00"},
    {"tarnwick.ResolveDnsRequest", "", ""},
    {"tarnwick.ReverseDnsResponse", "failure {}", "12 00"},
    {"tarnwick.DnsTxtLookupResponse", "failure {}", "12 00"},
    {"tarnwick.DnsTxtLookupResponse", "failure { reason: 2 }", "12 02 08 02"},
    {"tarnwick.ResolveDnsResponse", "success {}", "0A 00"},
    {"tarnwick.ResolveDnsResponse", "failure { reason: -1 }", with("12 0B 08", minus_one)},
    {"tarnwick.ResolveDnsSuccessResponse", "answers { record_type: 'A' ip: '' } query_time: 7",
     "12 05 1A 01 41 22 00 30 07"},
    {"tarnwick.DnsTxtLookupSuccessResponse", "records: '' records: 'v'", "0A 00 0A 01 76"},
    // Network context
    {"tarnwick.GetNetworkContextResponse", "", ""},
    {"tarnwick.GetNetworkContextResponse", "network_context {}", "2A 00"},
    {"tarnwick.GetNetworkContextResponse", "network_context { wired_dot1x_auth_detected: true }",
     "2A 02 28 01"},
    {"tarnwick.NetworkContext", "gateway_address: ''", "0A 00"},
    {"tarnwick.NetworkContext", "dns_servers: ''", "12 00"},
    {"tarnwick.WifiContext", "signal_noise: -90", "48 A6 FF FF FF FF FF FF FF FF 01"},
    {"tarnwick.GetWifiContextResponse", "wifi_context {}", "0A 00"},
    {"tarnwick.GetWifiContextResponse", "", ""},
    {"tarnwick.EthernetContext", "link_speed_bps: 10000000000", "18 80 C8 AF A0 25"},
    {"tarnwick.GetEthernetContextResponse", "ethernet_context { carrier_present: true }", "0A 02 08 01"},
    {"tarnwick.GetNetworkInterfaceResponse", "network_interface { ip_address: '' }", "2A 02 1A 00"},
    {"tarnwick.AssociationResponse", "result: 'connected'", "0A 09 63 6F 6E 6E 65 63 74 65 64"},
    {"tarnwick.GetDhcpLeaseInfoRequest", "interface: ''", ""},
    // Scan, roaming and capture
    {"tarnwick.ApScan.Request", "active_scan: false ssid: ''", "12 00"},
    {"tarnwick.ApScan.Request", "", ""},
    {"tarnwick.RoamEvents.Response", "events {}", "0A 00"},
    {"tarnwick.RoamEvent", "reason: 5", "08 05"},
    {"tarnwick.RoamEvent", "message: ''", "12 00"},
    {"tarnwick.Network", "frequency: 0 rssi: 0", "40 00"},
    {"tarnwick.Network", "rssi: -70", "18 BA FF FF FF FF FF FF FF FF 01"},
    {"tarnwick.Network", "channel: 165 information_elements: ''", "20 A5 01 3A 00"},
    {"tarnwick.PcapLogsResponse", "result: ''", "0A 00"},
    {"tarnwick.PcapLogsResponse", "", ""},
    {"tarnwick.GetPcapLogsRequest", "start {}", "0A 00"},
    {"tarnwick.SystemTime", "tv_sec: -1", with("08", minus_one)},
    {"tarnwick.PreserveRequest", "", ""},
};

// Each case is encoded and its bytes and predicted length are checked. Unless round_trip is false,
// the bytes are then decoded into a fresh message and encoded again.
TEST(Encoding, EveryCaseEncodesDecodesAndEncodesBack) {
  for (const auto& c : encode_cases) {
    SCOPED_TRACE(std::string(c.type) + " { " + c.text + " }");
    auto m = from_text(c.type, c.text);
    const std::string bytes = encode(*m);
    EXPECT_EQ(hex(bytes), hex(unhex(c.bytes)));
    // The length computed without writing must match the bytes actually produced, including the
    // cases where both are zero.
    EXPECT_EQ(encoded_length(*m), bytes.size());
    if (!c.round_trip) continue;
    auto back = new_message(c.type);
    // A fresh message is used so that nothing left over from the text-built message can hide a
    // field that decoding lost.
    auto merged = merge(*back, bytes);
    ASSERT_TRUE(merged) << merged.error().message();
    // The debug text shows every field with its presence, so equal texts mean equal values.
    EXPECT_EQ(debug_text(*back), debug_text(*m));
    // Encoding the decoded message must give back the same bytes, not just equal values.
    EXPECT_EQ(hex(encode(*back)), hex(bytes));
  }
}

// Merging zero bytes must succeed for every type in the table and leave it equal to a freshly made
// message, compared through debug_text.
TEST(Encoding, EmptyInputGivesDefaults) {
  for (const auto& c : encode_cases) {
    auto m = new_message(c.type);
    ASSERT_TRUE(merge(*m, std::string_view{}));
    EXPECT_EQ(debug_text(*m), debug_text(*new_message(c.type))) << c.type;
  }
}

// Field 1 holding 'abc' needs 5 bytes: key, length, and three bytes of text. Both writers check
// the full size before writing anything.
TEST(Encoding, FailsWithoutWritingWhenTheBufferIsTooSmall) {
  auto m = from_text("tarnwick.CurlRequest", "url: 'abc'");
  std::uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The span shows only two of the four bytes to the encoder.
  auto r = encode_into(*m, std::span(buf, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 5, "
            "remaining: 2)");
  // The first byte still holds its marker, so the failed call wrote nothing.
  EXPECT_EQ(buf[0], 0xEE);

  // The limit passed to encode_append includes what out already holds. With "xy" there, a limit of
  // 6 leaves 4 bytes, one short of the 5 needed, and 7 leaves exactly 5.
  std::string out = "xy";
  auto a = encode_append(*m, out, 6);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().required, 5u);
  EXPECT_EQ(a.error().remaining, 4u);
  // The failed append left out exactly as it was.
  EXPECT_EQ(out, "xy");
  ASSERT_TRUE(encode_append(*m, out, 7));
  // The encoding follows the existing 78 79 ("xy") without disturbing it.
  EXPECT_EQ(hex(out), "78 79 0A 03 61 62 63");

  // A buffer of exactly the required size works, and the result is the number of bytes written.
  std::uint8_t fits[5];
  auto n = encode_into(*m, fits);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
}

// merge adds to what the message already holds. 0A 02 10 07 merges into start and sets tv_usec
// (its field 2) to 7 while keeping tv_sec at 5. 12 00 sets end to an empty message, which still
// counts as present. interface_name, absent from the bytes, keeps its value.
TEST(Encoding, MergeAddsToAnExistingMessageAndClearResetsIt) {
  tarnwick::GetPcapLogsRequest m;
  m.set_interface_name("eth0");
  m.mutable_start()->set_tv_sec(5);
  ASSERT_TRUE(merge(m, unhex("0A 02 10 07 12 00")));
  EXPECT_EQ(m.start().tv_sec(), 5);
  EXPECT_EQ(m.start().tv_usec(), 7);
  EXPECT_TRUE(m.has_end());
  EXPECT_EQ(m.interface_name(), "eth0");
  // clear resets every field: the message encodes to nothing and start is no longer present.
  clear(m);
  EXPECT_EQ(encode(m), "");
  EXPECT_FALSE(m.has_start());
}

}  // namespace
}  // namespace tarnwick_rpc::testing
