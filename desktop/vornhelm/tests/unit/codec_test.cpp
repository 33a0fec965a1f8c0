// The pipe's wire format: exact request bytes, envelopes, results, errors, durations and addresses.
#include <gtest/gtest.h>

#include "desktop/vornhelm/src/models/request.hpp"
#include "desktop/vornhelm/src/models/response.hpp"
#include "desktop/vornhelm/src/models/vantrel_json.hpp"

namespace vornhelm::models {
namespace {

std::string error_text(const tarnwick::json::Error& e) { return e.to_string(); }

template <class T>
std::string fails(const tarnwick::json::Result<T>& r) {
  if (r) return "<decoded>";
  return error_text(r.error());
}

vantrel::IpAddress ip(const char* text) { return *vantrel::parse_ip(text); }

TEST(RequestCodec, WritesEachCommandCompactly) {
  TakeVantrel trace{ip("192.0.2.7"), vantrel::VantrelProtocol::Tcp, 443, std::nullopt,
                    {3, 30, {1, 500000000}, vantrel::VantrelStrategy::Injection, std::nullopt}};
  struct Case {
    VornhelmRequest request;
    std::string bytes;
  } cases[] = {
      {GetPreferences{}, R"({"GetPreferences":null})"},
      {ReadMdmProvisioningToken{}, R"({"ReadMdmProvisioningToken":null})"},
      {StoreSecret{"/v", "k", "a\"b\n\xc3\xa9"}, "{\"StoreSecret\":{\"stronghold_path\":\"/v\",\"key\":\"k\",\"value\":\"a\\\"b\\n\xc3\xa9\"}}"},
      {StopPacketCapture{"{4A6F3C21-9B7E-4D2A-8F10-5C3B2E1D0A99}"},
       R"({"StopPacketCapture":{"interface_name":"{4A6F3C21-9B7E-4D2A-8F10-5C3B2E1D0A99}"}})"},
      {QueryPacketCapture{"eth0", -5, 7}, R"({"QueryPacketCapture":{"interface_name":"eth0","start_time":-5,"end_time":7}})"},
      {trace, R"({"TakeVantrel":{"target_ip":"192.0.2.7","protocol":"Tcp","sport":443,"dport":null,"config":{"nqueries":3,"max_ttl":30,"timeout":{"secs":1,"nanos":500000000},"strategy":"Injection","interface":null}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_request(c.request), c.bytes);
    auto back = read_request(c.bytes);
    ASSERT_TRUE(back) << c.bytes << ": " << error_text(back.error());
    EXPECT_EQ(*back, c.request);
  }
  EXPECT_EQ(serialize_request(StopPacketCapture{"{4A6F3C21-9B7E-4D2A-8F10-5C3B2E1D0A99}"}).size(), 81u);
}

TEST(RequestCodec, AcceptsTheOtherForms) {
  struct Case {
    std::string text;
    VornhelmRequest expected;
  } cases[] = {
      {" { \"GetPreferences\" : null } \n", GetPreferences{}},
      {R"({"GetSecret":{"key":"k","x":[{"a":[1]}],"stronghold_path":"/v"}})", GetSecret{"/v", "k"}},
      {R"({"GetSecret":["/v","k"]})", GetSecret{"/v", "k"}},
      {R"({"StoreSecret":["/v","k","s"]})", StoreSecret{"/v", "k", "s"}},
      {R"({"QueryPacketCapture":{"interface_name":"e","start_time":-1,"end_time":9223372036854775807}})",
       QueryPacketCapture{"e", -1, 9223372036854775807}},
      {R"({"TakeVantrel":{"target_ip":"::1","protocol":{"Tcp":null},"config":{"nqueries":1,"max_ttl":2,"timeout":{"nanos":1500000000,"secs":1}}}})",
       TakeVantrel{ip("::1"), vantrel::VantrelProtocol::Tcp, std::nullopt, std::nullopt,
                   {1, 2, {2, 500000000}, std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_TRUE(r) << c.text << ": " << error_text(r.error());
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(RequestCodec, RefusesWithTheReadersMessage) {
  const std::string vantrel_head = R"({"TakeVantrel":{"target_ip":"192.0.2.1","protocol":"Icmp",)";
  struct Case {
    std::string text;
    std::string message;  // a prefix of the error text
  } cases[] = {
      {R"("GetPreferences")", "invalid type: unit variant, expected newtype variant"},
      {R"({"GetPreferences":{}})", "invalid type: map, expected unit struct GetPreferences"},
      {R"({"storesecret":null})",
       "unknown variant `storesecret`, expected one of `StoreSecret`, `GetSecret`, `DestroyStronghold`, "
       "`ReadMdmProvisioningToken`, `ClearMdmProvisioningToken`, `GetPreferences`, `StartPacketCapture`, "
       "`QueryPacketCapture`, `StopPacketCapture`, `TakeVantrel`"},
      {R"({"GetPreferences":null,"GetSecret":null})", "expected value"},
      {R"({})", "expected value"},
      {R"({"GetPreferences":null}x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"GetSecret":{"stronghold_path":"/v","key":"a","key":"b"}})", "duplicate field `key`"},
      {R"({"GetSecret":{"stronghold_path":"/v"}})", "missing field `key`"},
      {R"({"GetSecret":["/v"]})", "invalid length 1, expected struct GetSecret with 2 elements"},
      {R"({"GetSecret":["/v","k","x"]})", "trailing characters"},
      {vantrel_head + R"("sport":70000,"config":{"nqueries":1,"max_ttl":1,"timeout":[1,0]}}})", "invalid value: integer `70000`, expected u16"},
      {vantrel_head + R"("config":{"nqueries":1,"max_ttl":256,"timeout":[1,0]}}})", "invalid value: integer `256`, expected u8"},
      {vantrel_head + R"("config":{"nqueries":-1,"max_ttl":1,"timeout":[1,0]}}})", "invalid value: integer `-1`, expected u32"},
      {vantrel_head + R"("config":{"nqueries":3.0,"max_ttl":1,"timeout":[1,0]}}})", "invalid type: floating point `3`, expected u32"},
      {vantrel_head + R"("config":{"nqueries":1,"max_ttl":1,"timeout":{"secs":1}}}})", "missing field `nanos`"},
      {vantrel_head + R"("config":{"nqueries":1,"max_ttl":1,"timeout":{"secs":1,"nanos":0,"x":0}}}})", "unknown field `x`, expected `secs` or `nanos`"},
      {vantrel_head + R"("config":{"nqueries":1,"max_ttl":1,"timeout":{"secs":18446744073709551615,"nanos":1000000000}}}})", "overflow deserializing Duration"},
      {R"({"TakeVantrel":{"target_ip":"example.com","protocol":"Icmp","config":{"nqueries":1,"max_ttl":1,"timeout":[1,0]}}})", "invalid IP address syntax"},
      {R"({"TakeVantrel":{"target_ip":"256.1.1.1","protocol":"Icmp","config":{"nqueries":1,"max_ttl":1,"timeout":[1,0]}}})", "invalid IP address syntax"},
      {R"({"TakeVantrel":{"target_ip":"::1","protocol":"icmp","config":{"nqueries":1,"max_ttl":1,"timeout":[1,0]}}})", "unknown variant `icmp`, expected one of `Icmp`, `Tcp`, `Udp`"},
      {R"({"QueryPacketCapture":{"interface_name":"e","start_time":9223372036854775808,"end_time":0}})", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(error_text(r.error()).substr(0, c.message.size()), c.message) << c.text << " gave " << error_text(r.error());
  }
  // A bare command name has no position, as the service's failure reply shows it.
  EXPECT_EQ(error_text(read_request(R"("GetPreferences")").error()), "invalid type: unit variant, expected newtype variant");
}

TEST(RequestCodec, DebugTextNamesFieldsButNeverTheSecret) {
  EXPECT_EQ(request_debug_text(StartPacketCapture{"Ethernet"}), R"(StartPacketCapture(StartPacketCapture { interface_name: "Ethernet" }))");
  TakeVantrel t{ip("192.0.2.1"), vantrel::VantrelProtocol::Icmp, std::nullopt, std::nullopt,
                {3, 30, {1, 500000000}, vantrel::VantrelStrategy::Injection, std::string("eth\"0")}};
  EXPECT_EQ(request_debug_text(t),
            "TakeVantrel(TakeVantrel { target_ip: 192.0.2.1, protocol: Icmp, sport: None, dport: None, config: VantrelConfig "
            "{ nqueries: 3, max_ttl: 30, timeout: 1.5s, strategy: Some(Injection), interface: Some(\"eth\\\"0\") } })");
  EXPECT_EQ(request_debug_text(StoreSecret{"/v", "k", "hunter2"}).find("hunter2"), std::string::npos);
}

TEST(EnvelopeCodec, ReadsAndRefuses) {
  auto ok = decode_response_envelope(" {\"x\":[{\"y\":[1,{}]}],\"execution_logs\":\"\",\"json_string\":\"{}\"}\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->json_string, "{}");
  auto arr = decode_response_envelope(R"(["a","b"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (VornhelmResponse{"a", "b"}));
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"(["a"])", "invalid length 1, expected struct VornhelmResponse with 2 elements"},
      {R"(["a","b","c"])", "trailing characters"},
      {R"({"json_string":"a","execution_logs":"b"} {})", "trailing characters"},
      {R"({"json_string":"a","json_string":"b"})", "duplicate field `json_string`"},
      {R"({"json_string":"a"})", "missing field `execution_logs`"},
      {R"({"json_string":"a","execution_logs":null})", "invalid type: null, expected a string"},
      {"Connection rejected", "expected value"},
      {"{\"json_string\":\"\xff\",\"execution_logs\":\"\"}", "invalid unicode code point"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails(decode_response_envelope(c.text)).substr(0, c.message.size()), c.message) << c.text;
  EXPECT_EQ(write_envelope({"{\"Ok\":null}", "a\nb"}), R"({"json_string":"{\"Ok\":null}","execution_logs":"a\nb"})");
}

TEST(ResultCodec, WritesEveryValueKind) {
  EXPECT_EQ(write_operation_result<Nothing>(Nothing{}, write_nothing), R"({"Ok":null})");
  EXPECT_EQ(write_operation_result<std::string>(std::unexpected(VornhelmError::not_installed()), write_text), R"({"Err":"NotInstalled"})");
  EXPECT_EQ(write_operation_result<std::string>(std::unexpected(VornhelmError::not_allowed("no")), write_text), R"({"Err":{"NotAllowed":"no"}})");
  EXPECT_EQ(write_operation_result<std::optional<Bytes>>(Bytes{80, 75, 3, 4}, write_optional_bytes), R"({"Ok":[80,75,3,4]})");
  EXPECT_EQ(write_operation_result<std::optional<Bytes>>(std::optional<Bytes>{}, write_optional_bytes), R"({"Ok":null})");
  EXPECT_EQ(write_operation_result<Preferences>(Preferences{true, std::nullopt}, write_preferences),
            R"({"Ok":{"showAdvancedSection":true,"customLogoUrl":null}})");
  EXPECT_EQ(write_operation_result<std::optional<std::string>>(std::optional<std::string>("x"), write_optional_text), R"({"Ok":"x"})");
}

TEST(ResultCodec, ReadsErrorsAndRefusesWrongShapes) {
  auto text = [](std::string_view s) { return decode_reply_result<std::string>(s, read_text); };
  auto nothing = [](std::string_view s) { return decode_reply_result<Nothing>(s, read_nothing); };
  EXPECT_EQ(text(R"({"Err":"NotInstalled"})")->error(), VornhelmError::not_installed());
  EXPECT_EQ(text(R"({"Err":{"NotInstalled":null}})")->error(), VornhelmError::not_installed());
  EXPECT_EQ(text(R"({"Err":{"NotAllowed":"no"}})")->error().display(), "Operation not allowed: no");
  EXPECT_EQ(text(R"({"Err":{"UnexpectedError":"x"}})")->error().display(), "Unexpected error: x");
  EXPECT_TRUE(nothing(" {\"Ok\":null} \t\r\n")->has_value());
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"Err":"NotAllowed"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Err":{"Other":"x"}})", "unknown variant `Other`, expected one of `UnexpectedError`, `OperationalError`, `NotInstalled`, `NotAllowed`"},
      {R"({"ok":null})", "unknown variant `ok`, expected `Ok` or `Err`"},
      {R"({"Ok":null,"Err":"NotInstalled"})", "expected value"},
      {R"("Ok")", "invalid type: unit variant, expected newtype variant"},
      {"[]", "expected value"},
      {"{}", "expected value"},
      {R"({"Ok":"done"})", "invalid type: string \"done\", expected unit"},
      {R"({"Ok":nul})", "expected ident"},
      {R"({"Ok":null}x)", "trailing characters"},
      {R"({"Ok":null)", "EOF while parsing an object"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails(nothing(c.text)).substr(0, c.message.size()), c.message) << c.text << " gave " << fails(nothing(c.text));
  EXPECT_EQ(fails(text(R"({"Ok":null})")).substr(0, 36), "invalid type: null, expected a strin");
}

TEST(ResultCodec, ValueReaders) {
  auto bytes = [](std::string_view s) { return decode_reply_result<std::optional<Bytes>>(s, read_optional_bytes); };
  EXPECT_FALSE(bytes(R"({"Ok":null})")->value().has_value());
  EXPECT_EQ(bytes(R"({"Ok":[]})")->value(), Bytes{});
  EXPECT_EQ(bytes(R"({"Ok":[80,75,3,4]})")->value(), (Bytes{80, 75, 3, 4}));
  EXPECT_EQ(fails(bytes(R"({"Ok":[256]})")), "invalid value: integer `256`, expected u8 at line 1 column 10");
  EXPECT_EQ(fails(bytes(R"({"Ok":[-1]})")), "invalid value: integer `-1`, expected u8 at line 1 column 9");
  auto secret = [](std::string_view s) { return decode_reply_result<std::optional<std::string>>(s, read_optional_text); };
  EXPECT_FALSE(secret(R"({"Ok":null})")->value().has_value());
  EXPECT_EQ(secret(R"({"Ok":""})")->value(), std::optional<std::string>(""));
  auto prefs = [](std::string_view s) { return decode_reply_result<Preferences>(s, read_preferences); };
  EXPECT_EQ(prefs(R"({"Ok":{"showAdvancedSection":true}})")->value(), (Preferences{true, std::nullopt}));
  EXPECT_EQ(prefs(R"({"Ok":[false,null]})")->value(), (Preferences{false, std::nullopt}));
  EXPECT_EQ(fails(prefs(R"({"Ok":{"customLogoUrl":"x"}})")).substr(0, 35), "missing field `showAdvancedSection`");
  EXPECT_EQ(fails(prefs(R"({"Ok":[false]})")).substr(0, 61), "invalid length 1, expected struct Preferences with 2 elements");
}

TEST(DurationCodec, SecondsFormRoundsFromTheExactValue) {
  struct Case {
    double seconds;
    vantrel::Duration expected;
  } cases[] = {{2, {2, 0}},
               {0.0009765625, {0, 976562}},
               {0.0029296875, {0, 2929688}},
               {0.9999999996, {1, 0}},
               {0.0000000004, {0, 0}},
               {0.5, {0, 500000000}}};
  for (const auto& c : cases) EXPECT_EQ(duration_from_seconds(c.seconds), c.expected) << c.seconds;
  EXPECT_FALSE(duration_from_seconds(-1));
  EXPECT_FALSE(duration_from_seconds(18446744073709551616.0));
}

TEST(DurationCodec, SecsNanosForm) {
  auto read = [](std::string_view s) { return tarnwick::json::from_str<vantrel::Duration>(s, read_secs_nanos); };
  EXPECT_EQ(*read(R"({"nanos": 5, "secs": 1})"), (vantrel::Duration{1, 5}));
  EXPECT_EQ(*read(R"({"secs": 1, "nanos": 1500000000})"), (vantrel::Duration{2, 500000000}));
  EXPECT_EQ(*read("[3, 4]"), (vantrel::Duration{3, 4}));
  EXPECT_EQ(*read(R"({"secs": 18446744073709551615, "nanos": 999999999})"), (vantrel::Duration{18446744073709551615ull, 999999999}));
  EXPECT_EQ(fails(read("[3]")).substr(0, 40), "invalid length 1, expected struct Durati");
  EXPECT_EQ(fails(read("[]")).substr(0, 41), "invalid length 0, expected struct Duratio");
}

TEST(AddressCodec, IpTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"192.0.2.1", "192.0.2.1"},       {"::1", "::1"},
               {"::", "::"},                     {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
               {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, {"fe80:0:0:0:0:0:0:1", "fe80::1"},
               {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}};
  for (const auto& c : cases) {
    auto parsed = vantrel::parse_ip(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(vantrel::ip_text(*parsed), c.out);
  }
  for (const char* bad : {"192.0.2.01", "fe80::1%3", "1.2.3.4.5", "[::1]", " ::1", ""}) EXPECT_FALSE(vantrel::parse_ip(bad)) << bad;
}

TEST(AddressCodec, MacTexts) {
  struct Case {
    const char* in;
    std::string result;
  } cases[] = {{"AA:bb:0c:01:2:3", "aa:bb:0c:01:02:03"},
               {"+1:2:3:4:5:006", "01:02:03:04:05:06"},
               {"1:2:3:4:5:100", "Invalid component in a MAC address string"},
               {"1:2:3:4:5", "Too few components in a MAC address string"},
               {"1:2:3:4:5:6:7", "Too many components in a MAC address string"},
               {"", "Invalid component in a MAC address string"},
               {"01-02-03-04-05-06", "Invalid component in a MAC address string"},
               {"x:2:3", "Invalid component in a MAC address string"}};
  for (const auto& c : cases) {
    auto m = vantrel::parse_mac(c.in);
    EXPECT_EQ(m ? vantrel::mac_text(*m) : m.error(), c.result) << c.in;
  }
}

vantrel::Vantrel sample_trace() {
  vantrel::Vantrel v;
  v.next_hop = vantrel::NextHop{"eth0", ip("192.0.2.2"), {2, 0, 0, 0, 0, 1}, ip("192.0.2.1"), {0xaa, 0xbb, 0xcc, 0, 0, 2}, false};
  vantrel::Path p;
  p.nodes.push_back({ip("192.0.2.1"), vantrel::Duration{0, 1500000}, 1, 33434, 80,
                     vantrel::CorrelationContext{vantrel::MethodUsed::Payload,
                                                 {vantrel::IdentifierMatchState::Matched, vantrel::IdentifierMatchState::NotSent}}});
  p.nodes.push_back({std::nullopt, std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt});
  p.rtt = vantrel::Duration{0, 1500000};
  p.is_destination_reachable = true;
  v.paths = {p};
  v.is_destination_reachable = true;
  v.total_time = {2, 500000000};
  return v;
}

TEST(TraceCodec, RoundTripsTheServicesOwnOutput) {
  tarnwick::json::Writer w;
  write_vantrel(w, sample_trace());
  EXPECT_EQ(w.str(),
            R"({"next_hop":{"interface":"eth0","src_ip":"192.0.2.2","src_mac":"02:00:00:00:00:01","dst_ip":"192.0.2.1","dst_mac":"aa:bb:cc:00:00:02","is_direct":false},)"
            R"("paths":[{"nodes":[{"ip_address":"192.0.2.1","rtt":0.0015,"ttl":1,"sport":33434,"dport":80,"correlation_context":{"method_used":"Payload","identifier_matches":{"payload":"Matched","header":"NotSent"}}},)"
            R"({"ip_address":null,"rtt":null,"ttl":2,"sport":null,"dport":null,"correlation_context":null}],"rtt":{"secs":0,"nanos":1500000},"is_destination_reachable":true}],)"
            R"("is_destination_reachable":true,"total_time":2.5,"strategy":"Injection"})");
  auto back = tarnwick::json::from_str<vantrel::Vantrel>(w.str(), read_vantrel);
  ASSERT_TRUE(back) << error_text(back.error());
  EXPECT_EQ(*back, sample_trace());
}

TEST(TraceCodec, ReaderRules) {
  auto read = [](std::string_view s) { return tarnwick::json::from_str<vantrel::Vantrel>(s, read_vantrel); };
  auto v = read(R"([null, [], true, 0.5, "Injection"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->total_time, (vantrel::Duration{0, 500000000}));
  const std::string node_head = R"({"paths":[{"nodes":[)";
  const std::string tail = R"(],"is_destination_reachable":false}],"is_destination_reachable":false,"total_time":1,"strategy":"Socket"})";
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"([null, []])", "invalid length 2, expected struct Vantrel with 5 elements"},
      {R"([null, [], true, 0.5, "Injection", 1])", "trailing characters"},
      {R"({"is_destination_reachable":true})", "missing field `paths`"},
      {R"({"paths":[],"paths":[]})", "duplicate field `paths`"},
      {R"({"paths":[],"is_destination_reachable":true,"total_time":1,"strategy":"injection"})", "unknown variant `injection`, expected one of `Socket`, `RecvMsg`, `Injection`"},
      {node_head + R"({"ttl":1})" + tail, "missing field `rtt`"},
      {node_head + R"({"rtt":null,"ttl":256})" + tail, "invalid value: integer `256`, expected u8"},
      {node_head + R"({"rtt":null,"ttl":1.0})" + tail, "invalid type: floating point `1`, expected u8"},
      {node_head + R"({"rtt":null,"ttl":1,"ip_address":"192.0.2.01"})" + tail, "invalid IP address syntax"},
      {node_head + R"({"rtt":null,"ttl":1,"ip_address":7})" + tail, "invalid type: integer `7`, expected IP address"},
      {node_head + R"({"rtt":null,"ttl":1,"correlation_context":{"method_used":null}})" + tail, "missing field `identifier_matches`"},
      {node_head + R"({"rtt":null,"ttl":1,"correlation_context":{"identifier_matches":null}})" + tail, "invalid type: null, expected struct IdentifierMatches"},
      {node_head + R"({"rtt":null,"ttl":1,"correlation_context":{"identifier_matches":["matched","Matched"]}})" + tail, "unknown variant `matched`, expected one of `NotSent`, `SentNotReceived`, `Matched`, `Mismatched`"},
      {node_head + R"({"rtt":null,"ttl":1,"correlation_context":{"identifier_matches":[{"Matched":1},"Matched"]}})" + tail, "invalid type: integer `1`, expected unit"},
      {node_head + R"({"rtt":null,"ttl":1,"correlation_context":{"identifier_matches":[null,"Matched"]}})" + tail, "expected value"},
      {R"({"next_hop":{"interface":"e","src_ip":"::1","src_mac":"1:2:3:4:5:6","dst_ip":"::1","dst_mac":"1:2:3:4:5:6"},"paths":[],"is_destination_reachable":true,"total_time":1,"strategy":"Socket"})", "missing field `is_direct`"},
      {R"({"next_hop":["e","::1","1:2:3:4:5:6","::1","1:2:3:4:5:6"],"paths":[],"is_destination_reachable":true,"total_time":1,"strategy":"Socket"})", "invalid length 5, expected struct NextHop with 6 elements"},
      {R"({"next_hop":["e","::1","1:2:3:4:5:6","::1","1:2:3:4:5:6","x"],"paths":[],"is_destination_reachable":true,"total_time":1,"strategy":"Socket"})", "invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails(read(c.text)).substr(0, c.message.size()), c.message) << c.text << " gave " << fails(read(c.text));
  auto ok = read(node_head + R"({"rtt":null,"ttl":0,"sport":0,"correlation_context":[null,[{"Matched":null},"Header"]]})" + tail);
  ASSERT_FALSE(ok);  // "Header" is no IdentifierMatchState
  auto ok2 = read(node_head + R"({"rtt":null,"ttl":0,"sport":0,"correlation_context":[null,[{"Matched":null},"Matched"]]})" + tail);
  ASSERT_TRUE(ok2) << fails(ok2);
  EXPECT_EQ(ok2->paths[0].nodes[0].sport, std::optional<std::uint16_t>(0));
  EXPECT_FALSE(ok2->paths[0].nodes[0].correlation_context->method_used.has_value());
}

}  // namespace
}  // namespace vornhelm::models
