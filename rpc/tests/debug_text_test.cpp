/*
 * Checks the readable debug text of generated messages and two ping text helpers. Each table case
 * builds a message from text-format input with from_text and compares debug_text with the expected
 * string. The expected strings set the rules: fields in a fixed order, optional fields as None or
 * Some, enum numbers with no named constant as bare integers, byte fields as lists of numbers, and
 * secret values replaced by <redacted>. A second test repeats the redaction check on a message
 * decoded from wire bytes. The last test covers the text for ping failure reasons and the line for
 * each TCP ping item.
 */
#include "rpc/tests/support.hpp"

namespace tarnwick_rpc::testing {
namespace {

// One rendering case: the fully qualified message type name, the message in protobuf text format
// (an empty string gives all defaults), and the exact debug text expected.
struct DebugCase {
  const char* type;
  const char* text;
  const char* expect;
};

// An enum set to a number with no named constant, such as 6, -1, 7 or 5 here, prints that number.
// Fields without presence print their default value even when unset. Only fields with presence
// print None.
const DebugCase debug_cases[] = {
    {"tarnwick.CreateMessageRequest", "", "CreateMessageRequest { message: RuntimeConfigured }"},
    {"tarnwick.ServiceStateRequest", "", "ServiceStateRequest { service_states: [] }"},
    {"tarnwick.ErrorMessage.CreateMessageRequest", "message: VORNHELM_NOT_INSTALLED",
     "CreateMessageRequest { message: VornhelmNotInstalled }"},
    {"tarnwick.ErrorMessage.ClearMessageRequest", "message: 6", "ClearMessageRequest { message: 6 }"},
    {"tarnwick.ErrorMessage.ClearMessageRequest", "message: -1", "ClearMessageRequest { message: -1 }"},
    {"tarnwick.WarningMessage.ClearMessageRequest", "message: ETHERNET_WITH_DOT1X_AUTH",
     "ClearMessageRequest { message: EthernetWithDot1xAuth }"},
    {"tarnwick.UpdateLogLevelRequest", "", "UpdateLogLevelRequest { log_level: None }"},
    {"tarnwick.UpdateLogLevelRequest", "log_level: 'debug'",
     "UpdateLogLevelRequest { log_level: Some(\"debug\") }"},
    {"tarnwick.CheckShutdownRequest", "", "CheckShutdownRequest"},
    {"google.protobuf.Empty", "", "Empty"},
    {"tarnwick.ServiceStateRequest", "service_states { service_uid: 'u' state: 'ok' }",
     "ServiceStateRequest { service_states: [ServiceState { service_uid: \"u\", service_title: \"\", "
     "service_category: \"\", state: \"ok\", state_description: \"\" }] }"},
    // Secrets never show, whatever they hold.
    {"tarnwick.SetKeyValuePayload", "key: 'private_key' value: 'TOPSECRET'",
     "SetKeyValuePayload { key: \"private_key\", value: <redacted> }"},
    {"tarnwick.SetKeyValuePayload", "key: 'k'", "SetKeyValuePayload { key: \"k\", value: <redacted> }"},
    {"tarnwick.GetKeyValueResponse", "value: 'TOPSECRET'", "GetKeyValueResponse { value: Some(<redacted>) }"},
    {"tarnwick.GetKeyValueResponse", "", "GetKeyValueResponse { value: None }"},
    {"tarnwick.AppActivity", "cpu_usage: 0.5 system_cpu_cores: 8",
     "AppActivity { cpu_usage: Some(0.5), memory_bytes: None, virtual_memory_bytes: None, "
     "total_read_bytes: None, total_written_bytes: None, accumulated_cpu_time: None, run_time: None, "
     "system_memory_bytes: None, system_cpu_cores: Some(8) }"},
    {"tarnwick.Logging.DebugLogsRequest", "options {}",
     "DebugLogsRequest { options: Some(PersistLogsOptions { log_type: \"\" }) }"},
    {"tarnwick.Logging.DebugLogsResponse", "result: '\\x00\\x7f\\xff'", "DebugLogsResponse { result: [0, 127, 255] }"},
    // Oneofs name the member in capitalised words.
    {"tarnwick.HttpResponse", "", "HttpResponse { result: None }"},
    {"tarnwick.HttpResponse", "failure: 3", "HttpResponse { result: Some(Failure(3)) }"},
    {"tarnwick.HttpResponse", "success { status_code: 200 }",
     "HttpResponse { result: Some(Success(HttpSuccessResponse { body: \"\", status_code: 200, "
     "headers: [], url: \"\", elapsed_millis: 0 })) }"},
    {"tarnwick.TcpPing.Item", "source_port: 5 error: TIMEOUT",
     "Item { source_port: 5, item_result: Some(Error(Timeout)) }"},
    {"tarnwick.TcpPing.Item", "rtt_ms: 12", "Item { source_port: 0, item_result: Some(RttMs(12)) }"},
    {"tarnwick.FailedResponse", "failure_reason: TARGET_UNREACHABLE", "FailedResponse { failure_reason: TargetUnreachable }"},
    {"tarnwick.FailedResponse", "failure_reason: 7", "FailedResponse { failure_reason: 7 }"},
    {"tarnwick.ResolveDnsResponse", "failure { reason: 4 }",
     "ResolveDnsResponse { dns_result: Some(Failure(ResolveDnsFailedResponse { reason: 4 })) }"},
    // Roam reasons print without their constants' prefix.
    {"tarnwick.RoamEvent", "", "RoamEvent { reason: Unspecified, message: None }"},
    {"tarnwick.RoamEvent", "reason: ROAM_REASON_ROAM_FAILED_RETRYING message: 'x'",
     "RoamEvent { reason: RoamFailedRetrying, message: Some(\"x\") }"},
    {"tarnwick.RoamEvent", "reason: ROAM_REASON_DISCONNECTED", "RoamEvent { reason: Disconnected, message: None }"},
    {"tarnwick.RoamEvent", "reason: 5", "RoamEvent { reason: 5, message: None }"},
    {"tarnwick.PcapLogsResponse", "result: '\\x01\\xff'", "PcapLogsResponse { result: Some([1, 255]) }"},
    {"tarnwick.PcapLogsResponse", "result: ''", "PcapLogsResponse { result: Some([]) }"},
    {"tarnwick.GetPcapLogsRequest", "start { tv_sec: 1 } interface_name: 'eth0'",
     "GetPcapLogsRequest { start: Some(SystemTime { tv_sec: 1, tv_usec: 0 }), end: None, "
     "interface_name: \"eth0\" }"},
    // Numbers.
    {"tarnwick.Node", "rtt: 1.5 ttl: 3",
     "Node { ip_address: None, rtt: Some(1.5), ttl: 3, sport: None, dport: None }"},
    {"tarnwick.IcmpTracerouteItem", "hop_number: 4294967295 rtt1: 1e16 rtt2: 0.00001 rtt3: -inf",
     "IcmpTracerouteItem { hop_number: 4294967295, ip_address: \"\", rtt1: 1e16, rtt2: 1e-5, rtt3: -inf }"},
    {"tarnwick.IcmpTracerouteItem", "rtt1: 0.1 rtt2: nan rtt3: 0.0001",
     "IcmpTracerouteItem { hop_number: 0, ip_address: \"\", rtt1: 0.1, rtt2: NaN, rtt3: 0.0001 }"},
    {"tarnwick.SystemTime", "tv_sec: -9223372036854775808 tv_usec: 9223372036854775807",
     "SystemTime { tv_sec: -9223372036854775808, tv_usec: 9223372036854775807 }"},
    {"tarnwick.EthernetContext", "carrier_present: true link_speed_bps: 18446744073709551615",
     "EthernetContext { carrier_present: true, duplex_mode: \"\", link_speed_bps: 18446744073709551615 }"},
    {"tarnwick.Iperf3.Response", "elapsed_time_seconds: 10 stdout: 'a\\nb'",
     "Response { elapsed_time_seconds: 10.0, tx_bytes: 0, rx_bytes: 0, upload_speed_bps: 0, "
     "download_speed_bps: 0, stdout: \"a\\nb\" }"},
    // Text escapes.
    {"tarnwick.Header", "key: 'a\"b\\\\c\\t\\r\\000' value: '\\x01\\x7f\\u00e9'",
     "Header { key: \"a\\\"b\\\\c\\t\\r\\0\", value: \"\\u{1}\\u{7f}\u00e9\" }"},
};

// One test covers the whole table, so the type and text are streamed into each failure message to
// show which case failed.
TEST(DebugText, Renderings) {
  for (const auto& c : debug_cases) {
    EXPECT_EQ(debug_text(*from_text(c.type, c.text)), c.expect) << c.type << " { " << c.text << " }";
  }
}

// The payload is decoded from wire bytes instead of built from text, so redaction is checked on
// the decode path as well. Key 0x0A is field 1 (key) and 0x12 is field 2 (value), both
// length-delimited.
TEST(DebugText, SecretIsNotInTheTextOfADecodedMessage) {
  auto m = decode<tarnwick::SetKeyValuePayload>(unhex("0A 01 6B 12 06 68 75 6E 74 65 72"));
  ASSERT_TRUE(m);
  // Confirms the secret really reached the message, so its absence from debug_text below comes
  // from redaction and not from a decode that dropped it.
  EXPECT_EQ(m->value(), "hunter");
  EXPECT_EQ(debug_text(*m).find("hunter"), std::string::npos);
}

TEST(PingText, FailureReasonsAndTcpItemLines) {
  // Values with no known reason, here 7 and -1, fall back to UNSPECIFIED, the same text as 0.
  const std::pair<int, const char*> reasons[] = {{0, "UNSPECIFIED"}, {1, "SOCKET_INSTANTIATION"},
                                                 {2, "TARGET_UNREACHABLE"}, {3, "TIMEOUT"},
                                                 {7, "UNSPECIFIED"}, {-1, "UNSPECIFIED"}};
  for (const auto& [value, text] : reasons) EXPECT_EQ(ping_failure_reason_text(value), text);

  // Moves one item through its oneof states: none set, then rtt_ms, then error. Each setter
  // replaces the member set before it, while source_port stays the same.
  tarnwick::TcpPing::Item item;
  item.set_source_port(50123);
  // With no oneof member set, the line ignores the source port entirely.
  EXPECT_EQ(tcp_ping_item_line(item), "No result present");
  // An rtt of 0 still produces a result line, so the line depends on which member is set and not
  // on the value being non-zero.
  item.set_rtt_ms(0);
  EXPECT_EQ(tcp_ping_item_line(item), "50123 -> 0ms");
  item.set_error(tarnwick::TARGET_UNREACHABLE);
  EXPECT_EQ(tcp_ping_item_line(item), "50123 - An error occurred: TARGET_UNREACHABLE");
  // An error number outside the known reasons prints UNSPECIFIED, as in the reason table above.
  item.set_error(static_cast<tarnwick::PingFailureReason>(9));
  EXPECT_EQ(tcp_ping_item_line(item), "50123 - An error occurred: UNSPECIFIED");
}

}  // namespace
}  // namespace tarnwick_rpc::testing
