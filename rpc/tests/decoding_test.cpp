// Decoding rules and failure texts: each case decodes its input and either encodes the result
// again to the expected bytes (which shows what was kept, merged or skipped) or fails with the
// expected text.
#include "rpc/tests/support.hpp"

namespace tarnwick_rpc::testing {
namespace {

// Every decode failure message starts with this text. The table stores only the part after it.
constexpr std::string_view prefix = "failed to decode Protobuf message: ";

// fails decides how expect is read. Every table entry is built through ok or bad, which set it
// explicitly.
struct DecodeCase {
  const char* type;
  std::string input;   // hex
  std::string expect;  // re-encoded hex, or the failure text after the common prefix
  bool fails = false;
};

// ok and bad name the outcome at the start of each table row instead of leaving it to a trailing
// bool.
DecodeCase ok(const char* type, std::string input, std::string reencoded) {
  return {type, std::move(input), std::move(reencoded), false};
}
DecodeCase bad(const char* type, std::string input, std::string text) {
  return {type, std::move(input), std::move(text), true};
}

// Shared failure texts. In each case, the Message.field before them names the field whose value
// had the wrong wire type or bad UTF-8.
const std::string wrong_varint_ld = "invalid wire type: Varint (expected LengthDelimited)";
const std::string wrong_ld_varint = "invalid wire type: LengthDelimited (expected Varint)";
const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";

// A key byte is the field number times eight plus the wire type, so 0x20 is field 4 as a varint.
// Input 20 FF FF FF FF 1F carries 0x1FFFFFFFF and is written back as FF FF FF FF 0F, its low 32
// bits. Input 10 FF FF FF FF 0F reads as -1 in a signed 32-bit field, which the encoder
// sign-extends to ten bytes. A failure text names the failing field first, then each enclosing
// field outward.
const DecodeCase decode_cases[] = {
    // Undeclared fields are skipped and not written back.
    ok("tarnwick.HttpRequest", "28 01 0A 01 47", "0A 01 47"),
    ok("tarnwick.HttpRequest", "2A 02 41 42 0A 01 47", "0A 01 47"),
    ok("tarnwick.CurlRequest", "A8 01 05 0A 01 75", "0A 01 75"),
    ok("tarnwick.IcmpTracerouteRequest", "18 09 20 38", "20 38"),
    ok("tarnwick.TcpPing.Request", "10 01 28 01 18 50", "18 50"),
    ok("tarnwick.GetNetworkInterfaceResponse", "0A 01 78", ""),
    ok("tarnwick.ResolveDnsSuccessResponse", "0A 00 19 00 00 00 00 00 00 00 00 25 00 00 00 00", ""),
    ok("google.protobuf.Empty", "08 01 12 01 61 1B 08 01 1C", ""),
    ok("tarnwick.CheckShutdownRequest", "0D 01 02 03 04", ""),
    // The last scalar wins; fields land by tag, not position.
    ok("tarnwick.ServiceState", "0A 01 61 0A 01 62", "0A 01 62"),
    ok("tarnwick.UpdateProvisionedDeviceRequest", "1A 01 75 0A 01 63", "0A 01 63 1A 01 75"),
    ok("tarnwick.SystemInformation.Response", "42 01 76 0A 01 63", "0A 01 63 42 01 76"),
    // Varints: any non-zero bool is true, 32-bit fields keep the low 32 bits.
    ok("tarnwick.ResolveDnsRequest", "18 05", "18 01"),
    ok("tarnwick.CheckShutdownResponse", "08 80 80 80 80 80 80 80 80 80 01", "08 01"),
    ok("tarnwick.Iperf3.Request", "20 FF FF FF FF 1F", "20 FF FF FF FF 0F"),
    ok("tarnwick.Iperf3.Request", "10 FF FF FF FF 0F", "10 FF FF FF FF FF FF FF FF FF 01"),
    ok("tarnwick.WifiContext", "48 A6 FF FF FF 0F", "48 A6 FF FF FF FF FF FF FF FF 01"),
    ok("tarnwick.Network", "18 BA FF FF FF FF FF FF FF FF 01 20 A5 81 80 80 10", "18 BA FF FF FF FF FF FF FF FF 01 20 A5 01"),
    // Oneofs: the last member seen is set; the member already set merges.
    ok("tarnwick.HttpResponse", "30 01 0A 00", "0A 00"),
    ok("tarnwick.HttpResponse", "0A 00 30 01", "30 01"),
    ok("tarnwick.HttpResponse", "0A 05 0A 01 61 1A 00 0A 08 10 C8 01 1A 03 0A 01 6B",
       "0A 0D 0A 01 61 10 C8 01 1A 00 1A 03 0A 01 6B"),
    ok("tarnwick.TcpPing.Response", "22 02 08 01 1A 00", "1A 00"),
    ok("tarnwick.TcpPing.Response", "1A 00 22 00", "22 00"),
    ok("tarnwick.TcpPing.Response", "1A 02 10 01 1A 02 18 02", "1A 04 10 01 18 02"),
    ok("tarnwick.TcpPing.Item", "10 05 18 02", "18 02"),
    ok("tarnwick.TcpPing.Item", "18 02 10 05", "10 05"),
    ok("tarnwick.ResolveDnsResponse", "0A 05 12 03 1A 01 41 0A 04 12 02 22 00",
       "0A 09 12 03 1A 01 41 12 02 22 00"),
    ok("tarnwick.DnsTxtLookupResponse", "12 02 08 01 0A 02 0A 00", "0A 02 0A 00"),
    // Singular messages merge; lists append.
    ok("tarnwick.GetNetworkContextResponse", "2A 02 28 01 2A 02 0A 00", "2A 04 0A 00 28 01"),
    ok("tarnwick.GetPcapLogsRequest", "0A 02 08 01 0A 02 10 02", "0A 04 08 01 10 02"),
    ok("tarnwick.NetworkContext", "12 01 61 12 00", "12 01 61 12 00"),
    ok("tarnwick.PcapLogsResponse", "0A 02 FF FE", "0A 02 FF FE"),
    ok("tarnwick.CurlRequest", "42 02 12 00", "42 00"),
    // Keys.
    bad("tarnwick.ServiceState", "00", "invalid tag value: 0"),
    bad("tarnwick.ServiceState", "02 00", "invalid tag value: 0"),
    bad("tarnwick.ServiceState", "0E", "invalid wire type value: 6"),
    bad("tarnwick.ServiceState", "07", "invalid wire type value: 7"),
    bad("tarnwick.ServiceState", "80 80 80 80 10", "invalid key value: 4294967296"),
    bad("tarnwick.ServiceState", "80", "invalid varint"),
    bad("tarnwick.ServiceStateRequest", "0A 01 00", "ServiceStateRequest.service_states: invalid tag value: 0"),
    // Varint values.
    bad("tarnwick.CheckShutdownResponse", "08", "CheckShutdownResponse.shutdown_requested: invalid varint"),
    bad("tarnwick.CheckShutdownResponse", "08 FF FF FF FF FF FF FF FF FF 02",
        "CheckShutdownResponse.shutdown_requested: invalid varint"),
    bad("tarnwick.CheckShutdownResponse", "08 FF FF FF FF FF FF FF FF FF FF 01",
        "CheckShutdownResponse.shutdown_requested: invalid varint"),
    // Wrong wire types on declared fields.
    bad("tarnwick.CurlRequest", "08 01", "CurlRequest.url: " + wrong_varint_ld),
    bad("tarnwick.AppActivity", "08 00", "AppActivity.cpu_usage: invalid wire type: Varint (expected ThirtyTwoBit)"),
    bad("tarnwick.CurlResponse", "20 00", "CurlResponse.dns_time: invalid wire type: Varint (expected SixtyFourBit)"),
    bad("tarnwick.CurlResponse", "21 00 00 00 00", "CurlResponse.dns_time: buffer underflow"),
    bad("tarnwick.Iperf3.Response", "08 00", "Response.elapsed_time_seconds: invalid wire type: Varint (expected ThirtyTwoBit)"),
    bad("tarnwick.Iperf3.Response", "12 00", "Response.tx_bytes: " + wrong_ld_varint),
    bad("tarnwick.SystemActivity.Response", "09 00 00 00 00 00 00 00 00",
        "Response.battery_level: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"),
    bad("tarnwick.SystemActivity.Response", "0D 00 00", "Response.battery_level: buffer underflow"),
    bad("tarnwick.HttpResponse", "08 00", "HttpResponse.result: " + wrong_varint_ld),
    bad("tarnwick.HttpResponse", "32 00", "HttpResponse.result: " + wrong_ld_varint),
    bad("tarnwick.HttpResponse", "0A 02 12 00",
        "HttpSuccessResponse.status_code: HttpResponse.result: " + wrong_ld_varint),
    bad("tarnwick.TcpPing.Item", "1A 00", "Item.item_result: " + wrong_ld_varint),
    bad("tarnwick.NetworkContext", "10 00", "NetworkContext.dns_servers: " + wrong_varint_ld),
    bad("tarnwick.GetNetworkContextResponse", "2A 02 2A 00",
        "NetworkContext.wired_dot1x_auth_detected: GetNetworkContextResponse.network_context: " + wrong_ld_varint),
    bad("tarnwick.GetNetworkContextResponse", "28 00",
        "GetNetworkContextResponse.network_context: " + wrong_varint_ld),
    bad("tarnwick.GetWifiContextResponse", "0A 02 4A 00",
        "WifiContext.signal_noise: GetWifiContextResponse.wifi_context: " + wrong_ld_varint),
    bad("tarnwick.PreserveRequest", "0A 02 0A 00", "RoamEvent.reason: PreserveRequest.events: " + wrong_ld_varint),
    bad("tarnwick.GetPcapLogsRequest", "0A 02 0A 00", "SystemTime.tv_sec: GetPcapLogsRequest.start: " + wrong_ld_varint),
    bad("tarnwick.ApScan.Request", "0A 00", "Request.active_scan: " + wrong_ld_varint),
    bad("tarnwick.Path", "0A 02 12 00", "Node.rtt: Path.nodes: invalid wire type: LengthDelimited (expected ThirtyTwoBit)"),
    // Invalid UTF-8.
    bad("tarnwick.ServiceStateRequest", "0A 03 12 01 FF",
        "ServiceState.service_title: ServiceStateRequest.service_states: " + not_utf8),
    bad("tarnwick.CurlRequest", "42 03 0A 01 C0", "Header.key: CurlRequest.headers: " + not_utf8),
    bad("tarnwick.CurlRequest", "0A 01 80", "CurlRequest.url: " + not_utf8),
    bad("tarnwick.SystemInformation.Response", "0A 01 FF", "Response.cpu_information: " + not_utf8),
    bad("tarnwick.GetWifiContextResponse", "0A 03 2A 01 FF",
        "WifiContext.bit_rate: GetWifiContextResponse.wifi_context: " + not_utf8),
    bad("tarnwick.ApScan.Response", "0A 03 12 01 FF", "Network.bssid: Response.results: " + not_utf8),
    bad("tarnwick.DnsTxtLookupResponse", "0A 03 0A 01 FF",
        "DnsTxtLookupSuccessResponse.records: DnsTxtLookupResponse.dns_txt_lookup_result: " + not_utf8),
    // Truncation and lengths.
    bad("tarnwick.HttpRequest", "12 05 61", "HttpRequest.url: buffer underflow"),
    bad("tarnwick.HttpRequest", "12", "HttpRequest.url: invalid varint"),
    bad("tarnwick.GetPcapLogsRequest", "0A 05 08", "GetPcapLogsRequest.start: buffer underflow"),
    bad("tarnwick.GetPcapLogsRequest", "0A 01 08 05", "GetPcapLogsRequest.start: delimited length exceeded"),
    bad("tarnwick.GetWifiContextResponse", "0A 02 0A 09",
        "WifiContext.ssid: GetWifiContextResponse.wifi_context: buffer underflow"),
    bad("tarnwick.ServiceStateRequest", "1A 05", "buffer underflow"),
    bad("google.protobuf.Empty", "0D 00", "buffer underflow"),
    bad("google.protobuf.Empty", "09 00 00 00 00 00 00 00", "buffer underflow"),
    // Groups are skipped whole; an end that closes nothing fails.
    bad("google.protobuf.Empty", "0C", "unexpected end group tag"),
    bad("google.protobuf.Empty", "0B 14", "unexpected end group tag"),
    bad("google.protobuf.Empty", "0B 08 01", "invalid varint"),
    bad("tarnwick.GetPcapLogsRequest", "0A 01 1C", "GetPcapLogsRequest.start: unexpected end group tag"),
};

// Each case decodes into a fresh message of the named type and then checks either the failure text
// or the re-encoded bytes. Running the expected hex through unhex and then hex makes only the
// bytes count, not how they are spaced.
TEST(Decoding, RulesAndFailureTexts) {
  for (const auto& c : decode_cases) {
    // Tags every failure in this iteration with the type and input, since the loop gives no other
    // case index.
    SCOPED_TRACE(std::string(c.type) + " <- " + c.input);
    auto m = new_message(c.type);
    auto r = merge(*m, unhex(c.input));
    if (c.fails) {
      // When a case meant to fail decodes anyway, the message's contents are printed to show what
      // was read.
      ASSERT_FALSE(r) << "decoded to " << debug_text(*m);
      // The full message is the common prefix followed by the case's text.
      EXPECT_EQ(r.error().message(), std::string(prefix) + c.expect);
    } else {
      // When a case meant to succeed fails, the decoder's own text is printed.
      ASSERT_TRUE(r) << r.error().message();
      // Re-encoding shows the result of decoding: skipped fields are missing, merged messages come
      // out as one record, and varints come out in their normalised form.
      EXPECT_EQ(hex(encode(*m)), hex(unhex(c.expect)));
    }
  }
}

// The error carries a kind, a description without field names, and a stack of (message, field)
// pairs, innermost first. Here the bad byte FF sits in ServiceState field 2, inside the
// service_states list of the request.
TEST(Decoding, ErrorCarriesKindDescriptionAndLevelsInnermostFirst) {
  auto r = decode<tarnwick::ServiceStateRequest>(unhex("0A 03 12 01 FF"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DecodeErrorKind::InvalidUtf8);
  EXPECT_EQ(r.error().description(), not_utf8);
  // Two levels: the string field inside ServiceState, then the list field of the request.
  // message() joins the same pairs as the Message.field text seen in the table.
  ASSERT_EQ(r.error().stack().size(), 2u);
  EXPECT_EQ(r.error().stack()[0].first, "ServiceState");
  EXPECT_EQ(r.error().stack()[1].second, "service_states");
}

// Strings are held to the strict UTF-8 rules: no overlong forms, surrogates or code points
// above U+10FFFF.
TEST(Decoding, Utf8Validation) {
  // Each pair is a byte sequence in hex and whether decoding must accept it as the content of a
  // string field.
  const std::pair<const char*, bool> cases[] = {
      {"E2 82 AC", true},  {"F0 9F 98 80", true}, {"F4 8F BF BF", true}, {"ED 9F BF", true},
      {"C2 80", true},     {"C0 80", false},      {"C1 BF", false},      {"E0 80 80", false},
      {"ED A0 80", false}, {"F4 90 80 80", false}, {"F5 80 80 80", false}, {"E2 82", false},
      {"BF", false},       {"E2 28 A1", false},
  };
  for (const auto& [bytes, valid] : cases) {
    const std::string body = unhex(bytes);
    // 0x0A is field 1, length-delimited. A single length byte is enough because every body here is
    // shorter than 128 bytes.
    std::string input = "\x0A";
    input += static_cast<char>(body.size());
    input += body;
    // Only success or failure is checked here, not the failure text.
    EXPECT_EQ(decode<tarnwick::ReverseDnsRequest>(input).has_value(), valid) << bytes;
  }
}

// The field 1 length-delimited record holding `body`.
std::string field_one(const std::string& body) {
  std::string out = "\x0A";
  // Writes the length as a base-128 varint: low seven bits first, with the high bit marking that
  // more bytes follow. A 200-byte body gives C8 01, because 200 & 0x7F is 0x48, which becomes 0xC8
  // with the high bit set, and 200 >> 7 is 1.
  for (std::size_t n = body.size(); ; n >>= 7) {
    if (n < 0x80) {
      out += static_cast<char>(n);
      break;
    }
    out += static_cast<char>((n & 0x7F) | 0x80);
  }
  return out + body;
}

// 0x4B is a start-group key for field 9 and 0x4C the matching end-group key, so depth starts
// followed by depth ends nest depth groups. Unknown groups like these are skipped whole, but each
// open group counts one level toward the recursion limit.
std::string nested_groups(int depth) {
  return std::string(static_cast<std::size_t>(depth), '\x4B') +
         std::string(static_cast<std::size_t>(depth), '\x4C');
}

// At the top level, 100 nested groups decode and 101 fail, so each group is one level and the
// limit is 100.
TEST(Decoding, NestingIsLimitedToOneHundredLevels) {
  EXPECT_TRUE(decode<google::protobuf::Empty>(nested_groups(100)));
  auto deep = decode<google::protobuf::Empty>(nested_groups(101));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), std::string(prefix) + "recursion limit reached");

  // Inside a nested message one level is already used, and the enclosing field reports.
  EXPECT_TRUE(decode<tarnwick::GetPcapLogsRequest>(field_one(nested_groups(99))));
  // The start field adds its level to the groups, so 99 + 1 = 100 still decodes and 100 + 1 fails.
  // The error then names GetPcapLogsRequest.start.
  auto r = decode<tarnwick::GetPcapLogsRequest>(field_one(nested_groups(100)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            std::string(prefix) + "GetPcapLogsRequest.start: recursion limit reached");
}

}  // namespace
}  // namespace tarnwick_rpc::testing
