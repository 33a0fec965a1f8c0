// Round trips against the Python classes generated from the same schema: what we encode, Python
// reads and writes back byte for byte; what Python builds, we decode to the same values.
#include "rpc/tests/support.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tarnwick_rpc::testing {
namespace {

// Writes the input to a fresh temporary file, runs the Python peer script with the mode and the
// directory of the generated Python classes, feeds the file in as its standard input, and returns
// its standard output split into lines. The file name comes from mkstemp, whose descriptor is
// closed at once so the path can be reopened for writing; the file is removed after the peer
// exits.
std::vector<std::string> run_peer(const std::string& mode, const std::string& input) {
  char path[] = "/tmp/tarnwick_rpc_peer_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << input;
  const std::string command = std::string("/usr/bin/python3 ") + TARNWICK_SOURCE_DIR +
                              "/rpc/tests/python_peer.py " + mode + " " +
                              TARNWICK_RPC_PYTHON_DIR + " < " + path;
  std::vector<std::string> lines;
  // All output is read before pclose, whose status must be 0; on a nonzero exit the peer's output
  // is printed with the failure.
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe != nullptr) {
    std::string text;
    std::array<char, 4096> chunk;
    while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) text.append(chunk.data(), n);
    EXPECT_EQ(pclose(pipe), 0) << text;
    std::istringstream in(text);
    // A trailing newline adds no empty line, so one line is returned for each line the peer
    // printed.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::remove(path);
  return lines;
}

// Pairs of a message's full name and its fields in the text format, where naming a field sets it.
// The entries reach edge values such as explicit empty strings and empty submessages, the largest
// 64-bit unsigned value, negative numbers, a numeric enum value beside a named one, escaped bytes,
// and both the failure and success forms of the same response. The Empty entry encodes to no
// bytes.
const std::pair<const char*, const char*> ours[] = {
    {"tarnwick.ServiceStateRequest",
     "service_states { service_uid: 'u1' service_title: 'Mail' service_category: 'saas' state: 'ok' "
     "state_description: 'Healthy' } service_states {}"},
    {"tarnwick.GetKeyValueResponse", "value: ''"},
    {"tarnwick.AppActivity", "cpu_usage: 12.5 memory_bytes: 18446744073709551615 system_cpu_cores: 0"},
    {"tarnwick.Logging.DebugLogsRequest", "options { log_type: 'periodic' }"},
    {"tarnwick.Logging.DebugLogsResponse", "result: '\\x50\\x4b\\x03\\x04'"},
    {"tarnwick.ErrorMessage.CreateMessageRequest", "message: 6"},
    {"tarnwick.SystemActivity.Response", "battery_level: 0 memory_utilization: 41.75"},
    {"tarnwick.SystemInformation.Response", "model: '' os_version: '10.0.22631'"},
    {"tarnwick.CurlRequest",
     "url: 'https://example.test' request: 'GET' headers { key: 'Accept' value: '*/*' } max_time: 30 "
     "user_zeruz: 'z' tls_max: '1.3' capture_output: true"},
    {"tarnwick.CurlResponse", "return_code: '200' dns_time: 0.001 total_time: 1e300 bytes: -1 throughput: 9223372036854775807"},
    {"tarnwick.HttpRequest", "method: 'POST' url: 'x' body: '' timeout: 0 port: 8443 validate_ssl_cert: true"},
    {"tarnwick.HttpResponse", "failure: -7"},
    {"tarnwick.HttpResponse", "success { body: 'b' status_code: 404 headers { key: 'k' } url: 'u' elapsed_millis: 12 }"},
    {"tarnwick.SslGetCertInfoResponse", "failure { message: 'Unimplemented' }"},
    {"tarnwick.SslGetCertInfoResponse", "success { peer_certificates: '' peer_certificates: 'pem' verified: 'yes' }"},
    {"tarnwick.Iperf3.Request", "target: 'h' protocol: -1 port: 70000 duration: 10"},
    {"tarnwick.Iperf3.Response", "elapsed_time_seconds: 10.0001 tx_bytes: 5 upload_speed_bps: 4 stdout: 'x'"},
    {"tarnwick.IcmpTracerouteResponse", "items {} items { hop_number: 1 ip_address: '10.0.0.1' rtt1: 0.5 }"},
    {"tarnwick.TcpPing.Request", "target_ip: '::1' target_port: 22 num_packets: 4 timeout: 0 tos: 184 interval_ms: 10"},
    {"tarnwick.TcpPing.Response",
     "target_ip: 'x' target_port: 1 success { items { source_port: 1 rtt_ms: 0 } items { error: 9 } mtr_sent_packets: 2 }"},
    {"tarnwick.IcmpPing.Response", "target: 't' failure {}"},
    {"tarnwick.PathObservation.Request", "target_ip: '1.1.1.1' protocol: 'udp' sport: 0 dport: 33434 max_ttl: 30 timeout: 5"},
    {"tarnwick.PathObservation.Response",
     "paths { nodes {} nodes { ip_address: '' rtt: 0 ttl: 2 sport: 0 } rtt: 3 } is_destination_reachable: true total_time: 2.5"},
    {"tarnwick.ResolveDnsRequest", "dns_server: '' host: 'example.test' ipv6: true"},
    {"tarnwick.ResolveDnsResponse", "success { answers { record_type: 'AAAA' ip: '::1' } answers { ip: '' } query_time: 3 }"},
    {"tarnwick.ReverseDnsResponse", "failure {}"},
    {"tarnwick.DnsTxtLookupResponse", "success { records: '' records: '13335 | 1.1.1.0/24' }"},
    {"tarnwick.GetWifiContextResponse",
     "wifi_context { ssid: 'net' channel: '36' frequency: '5.18' ap_mac: 'AA:BB:CC:DD:EE:FF' bit_rate: '866.7' "
     "signal_level: '-55' phy_mode: '802.11ac' ap_name: '' signal_noise: -90 band: '5' }"},
    {"tarnwick.GetNetworkContextResponse",
     "network_context { gateway_address: '' dns_servers: '' dns_servers: '1.1.1.1' isp: 'i' wired_dot1x_auth_detected: true }"},
    {"tarnwick.GetEthernetContextResponse", "ethernet_context { carrier_present: true duplex_mode: 'full' link_speed_bps: 10000000000 }"},
    {"tarnwick.GetNetworkInterfaceResponse", "network_interface { name: 'n' ip_address: '' interface_type: 'wifi' }"},
    {"tarnwick.AssociationResponse", "result: 'connected'"},
    {"tarnwick.ApScan.Request", "ssid: ''"},
    {"tarnwick.ApScan.Response",
     "results { ssid: 's' bssid: '00:11:22:33:44:55' rssi: -70 channel: 165 security: 'WPA2 Personal' band: '5' "
     "information_elements: '\\x00\\x01\\xff' frequency: 0 } results {}"},
    {"tarnwick.RoamEvents.Response", "events { reason: 5 } events { reason: ROAM_REASON_CONNECTION_FAILED message: '' }"},
    {"tarnwick.GetPcapLogsRequest", "start {} end { tv_sec: -1 tv_usec: 999999 } interface_name: 'eth0'"},
    {"tarnwick.PcapLogsResponse", "result: ''"},
    {"google.protobuf.Empty", ""},
};

TEST(PythonPeer, ReadsAndWritesBackWhatWeEncode) {
  std::string input;
  std::vector<std::string> expected;
  // Each entry is encoded and sent as one line made of the type name, a space and the bytes in
  // hex; that same hex is what the peer must print back for the line.
  for (const auto& [type, text] : ours) {
    const std::string bytes = encode(*from_text(type, text));
    std::string h;
    // Two uppercase digits per byte and no separators, so a byte 0x0A becomes "0A", unlike the
    // spaced hex() of the support header; the Empty entry gives an empty hex text and the line
    // "google.protobuf.Empty ".
    for (unsigned char b : bytes) h += fmt::format("{:02X}", b);
    input += std::string(type) + " " + h + "\n";
    expected.push_back(h);
  }
  const auto lines = run_peer("reencode", input);
  // The peer answers each input line with one line, in order, so a count mismatch means it skipped
  // or added output and the lines cannot be paired.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // On a mismatch, the type and its text show which entry Python re-encoded differently.
    EXPECT_EQ(lines[i], expected[i]) << ours[i].first << " { " << ours[i].second << " }";
  }
}

TEST(PythonPeer, WeDecodeWhatPythonBuilds) {
  // The peer's samples in the order it prints them, each written as debug_text renders the decoded
  // message; None against Some(0) shows that a field's presence survives decoding, and
  // GetKeyValueResponse's value is shown redacted.
  const char* expected[] = {
      "HttpResponse { result: Some(Failure(0)) }",
      "GetKeyValueResponse { value: Some(<redacted>) }",
      "CreateMessageRequest { message: 6 }",
      "AppActivity { cpu_usage: None, memory_bytes: None, virtual_memory_bytes: None, total_read_bytes: None, "
      "total_written_bytes: None, accumulated_cpu_time: None, run_time: None, system_memory_bytes: Some(0), "
      "system_cpu_cores: Some(0) }",
      "DebugLogsRequest { options: Some(PersistLogsOptions { log_type: \"\" }) }",
      "Request { target_ip: \"10.0.0.1\", target_port: 443, num_packets: 3, timeout: None, tos: Some(0), "
      "interval_ms: None }",
      "Response { target: \"8.8.8.8\", ping_result: Some(Success(SuccessResponse { items: [Item { byte_count: 0, "
      "ip_address: \"\", icmp_sequence: 0, ttl: 57, item_result: Some(RttMs(0)) }, Item { byte_count: 0, "
      "ip_address: \"\", icmp_sequence: 0, ttl: 0, item_result: Some(Error(-3)) }], mtr_received_packets: 0, "
      "mtr_sent_packets: 2, mtr_dropped_packets: 0 })) }",
      "GetWifiContextResponse { wifi_context: Some(WifiContext { ssid: \"caf\u00e9\", channel: \"\", frequency: None, "
      "ap_mac: \"\", bit_rate: \"\", signal_level: \"\", phy_mode: \"\", ap_name: None, signal_noise: Some(-90), "
      "band: Some(\"5\") }) }",
      "Response { events: [RoamEvent { reason: 5, message: None }, RoamEvent { reason: Disconnected, "
      "message: Some(\"\") }] }",
      "Network { ssid: Some(\"n\"), bssid: \"\", rssi: -70, channel: 165, security: \"\", band: \"\", "
      "information_elements: Some([0, 3, 97, 98, 99]), frequency: Some(0) }",
      "GetPcapLogsRequest { start: Some(SystemTime { tv_sec: 0, tv_usec: 0 }), end: Some(SystemTime { tv_sec: -1, "
      "tv_usec: 0 }), interface_name: \"\" }",
      "CurlRequest { url: \"https://x\", ipv6: false, silent: false, show_error: false, verbose: false, "
      "location: false, request: \"\", headers: [Header { key: \"\", value: \"v\" }], max_time: 4294967295, "
      "write_out: \"\", user_zeruz: \"\", trace_time: \"\", insecure: \"\", cacert: \"\", include_output: \"\", "
      "upload_file: \"\", data_binary: \"\", output: \"\", tls_max: \"\", capture_output: true }",
      "CurlResponse { output: \"\", command: \"\", return_code: \"\", dns_time: 0.25, connect_time: 0.0, "
      "secure_time: 0.0, pretransfer_time: 0.0, starttransfer_time: 0.0, body_time: 0.0, total_time: 0.0, "
      "bytes: -5, throughput: 0 }",
  };
  // The samples mode needs no input, so nothing is written to the peer's standard input.
  const auto lines = run_peer("samples", "");
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is a full type name, then a space and the message bytes in hex; a line with no
    // space stands for a message of no bytes.
    const auto space = lines[i].find(' ');
    const std::string type = lines[i].substr(0, space);
    const std::string bytes = space == std::string::npos ? "" : unhex(lines[i].substr(space + 1));
    // The message is made by name so that one loop can check every sample type; an unknown name
    // fails the test and yields an Empty message.
    auto m = new_message(type);
    // A failed merge stops the test with the decoder's message and the type it failed on.
    auto r = merge(*m, bytes);
    ASSERT_TRUE(r) << type << ": " << r.error().message();
    EXPECT_EQ(debug_text(*m), expected[i]) << type;
    // Re-encoding must reproduce Python's bytes exactly, so nothing decoded is lost, added or
    // moved.
    EXPECT_EQ(encode(*m), bytes) << type;
  }
}

}  // namespace
}  // namespace tarnwick_rpc::testing
