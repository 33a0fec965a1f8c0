// The host functions through a real interpreter, with doubles for the runtime around them: emission
// with its enrichment and routing, the existing-issue look-up, the AS look-up, logging and the
// PAL-call entry.
#include <gtest/gtest.h>

#include <mutex>

#include "runtime/src/as_lookup/query.hpp"
#include "runtime/src/procedure/javascript/qev/functions/call_pal.hpp"
#include "runtime/src/procedure/javascript/qev/interpreter.hpp"
#include "runtime/src/utils/json_value.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript {
namespace {

using tarnwick::models::JsonValue;

// Dereferences the parse result without checking, so only valid UUID text may be passed.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// Returns a fixed snapshot, or the not-initialised error when set is false; its two UUIDs reappear
// in emitted results as device_uid and client.
struct FixedGlobalState : GlobalStateSource {
  bool set = true;
  TarnwickResult<GlobalStateSnapshot> get() const override {
    if (!set) return std::unexpected(TarnwickError::global_state_not_initialized());
    return GlobalStateSnapshot{uuid("11111111-1111-1111-1111-111111111111"),
                               uuid("22222222-2222-2222-2222-222222222222"), "9.9.9", "https://gw.example"};
  }
};

// Records each entity handed to the sink, with its type and serialized text, so tests can count
// and parse what was sent.
struct RecordingSink : EntitySink {
  std::vector<std::pair<EntityType, std::string>> sent;
  void send_entity(EntityType type, std::string text) override { sent.emplace_back(type, std::move(text)); }
};

// resolve_issues collects the codes from the result's resolves array and strips it, failing when
// the array is missing. track_issue stores the issue with its context and common UID attached.
// existing_issue_uid answers only for network net-1 and service svc, by exact code.
struct FakeIssues : IssueStore {
  std::vector<std::string> resolved_codes;
  std::vector<JsonValue> tracked;
  std::map<std::string, Uuid> known;  // by code; network key and service checked below
  TarnwickResult<void> resolve_issues(const std::optional<std::string>&, const std::string&, JsonValue& result) override {
    auto it = result.find("resolves");
    if (it == result.end()) return std::unexpected(TarnwickError::invalid_data_emitted("Test result missing 'resolves' array: "));
    for (auto& code : *it) resolved_codes.push_back(code.get<std::string>());
    result.erase("resolves");
    return {};
  }
  TarnwickResult<void> track_issue(DeviceConfig, JsonValue context, tarnwick::models::EntityCommonData common,
                                   JsonValue issue) override {
    issue["context"] = std::move(context);
    issue["common_uid"] = common.uid.to_string();
    tracked.push_back(std::move(issue));
    return {};
  }
  std::optional<Uuid> existing_issue_uid(IssueKey key) override {
    if (key.network_key != "net-1" || key.service != std::optional<std::string>("svc")) return std::nullopt;
    auto it = known.find(key.code);
    return it == known.end() ? std::nullopt : std::optional<Uuid>(it->second);
  }
};

// Answers from a thread of its own, as a gRPC completion would.
struct ScriptedDns : DnsTxtLookupCall {
  // Guards the name and thread lists against lookup calls made at the same time.
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::thread> answering;
  DnsTxtLookupOutcome answer;
  // Joins every answering thread before members are destroyed; a std::thread still joinable at
  // destruction terminates the program.
  ~ScriptedDns() override {
    for (auto& t : answering) t.join();
  }
  void lookup(std::string hostname, std::chrono::steady_clock::time_point,
              std::function<void(DnsTxtLookupOutcome)> done) override {
    std::lock_guard lock(mutex);
    names.push_back(hostname);
    // The answer is copied when lookup is called, so changing answer afterwards does not affect a
    // lookup already made.
    answering.emplace_back([done = std::move(done), a = answer] { done(a); });
  }
};

// Wi-Fi context keyed net-1 with signal level 55; passing false leaves primary_dns unset, which
// emission writes as null.
tarnwick::models::Context wifi_context(bool with_dns = true) {
  tarnwick::models::Context c;
  c.global_config_metadata = "meta";
  c.network_key = "net-1";
  c.interface_context = {"Wi-Fi", "wifi", "Wi-Fi"};
  if (with_dns) c.dhcp_context.primary_dns = "192.0.2.53";
  tarnwick::models::WiFiContext w;
  w.ssid = "office";
  w.signal_level = 55;
  c.wifi_context = w;
  c.mac_address = "aa:bb";
  return c;
}

// Builds a fresh interpreter from these doubles on every run, so tests change the doubles or the
// context before calling run.
struct Host {
  std::shared_ptr<FixedGlobalState> global = std::make_shared<FixedGlobalState>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeIssues> issues = std::make_shared<FakeIssues>();
  std::shared_ptr<ScriptedDns> dns = std::make_shared<ScriptedDns>();
  tarnwick::models::Context context = wifi_context();

  // Runs the script; its result message (or the error) is returned.
  std::string run(const std::string& script) {
    // The outcome is reduced to one string: create failure, an error prefixed with "error: ",
    // "success", or the message the script set as its result.
    Procedure procedure;
    procedure.script_id = "test";
    procedure.service = "svc";
    procedure.target = "proc-target";
    auto interpreter = Interpreter::create(context, procedure, DeviceConfig{}, HostServices{global, sink, issues, dns, nullptr, nullptr});
    if (!interpreter) return "create failed";
    auto r = (*interpreter)->run_blocking(script, std::nullopt, 10);
    if (!r) return "error: " + r.error().message();
    if (r->succeeded()) return "success";
    return std::get<ExecutionResult::Failure>(r->value).message;
  }
  // Parses the i-th sent entity; at throws if fewer were sent.
  JsonValue sent(std::size_t i) const { return JsonValue::parse(sink->sent.at(i).second); }
};

// Reports `expr` (a script expression) as the run's message.
std::string report(const std::string& expr) { return "_tarnwickSetExecutionResult({message: String(" + expr + ")})"; }

// The type word is matched exactly, so "Result" or " result" returns true and sends nothing, even
// with invalid data. A result needs an object with a resolves array and otherwise returns false.
// Events and path observations are sent. An issue returns true without reaching the sink.
TEST(Emit, ReturnValuesAndWhatIsSent) {
  struct Case {
    std::string type, data, expected;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"Result", "not json", "true", 0},
      {" result", "{}", "true", 0},
      {"result", "[1]", "false", 0},
      {"result", "null", "false", 0},
      {"result", "{\"a\":1}", "false", 0},  // no resolves
      {"result", "{\"resolves\":[]}", "true", 1},
      {"event", "{\"b\":1,\"a\":2}", "true", 1},
      {"pathobservation", "{}", "true", 1},
      {"issue", "{\"code\":\"X\"}", "true", 0},  // the tracker queues issues itself
  };
  for (const auto& c : cases) {
    Host host;
    // JSON-quotes a string so it can sit in the script as a string literal.
    auto quoted = [](const std::string& s) { return JsonValue(s).dump(); };
    EXPECT_EQ(host.run(report("_tarnwickEmit(" + quoted(c.type) + ", " + quoted(c.data) + ")")), c.expected)
        << c.type << " " << c.data;
    EXPECT_EQ(host.sink->sent.size(), c.sent) << c.type << " " << c.data;
  }
}

TEST(Emit, DataThatIsNoObjectIsRefusedWithTheReadersText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "Error(\"expected ident\", line: 1, column: 2)"},
      {"[1]", "Error(\"invalid type: sequence, expected a map\", line: 0, column: 0)"},
      {"\"text\"", "Error(\"invalid type: string \\\"text\\\", expected a map\", line: 0, column: 0)"},
      {"{\"a\":1,}", "Error(\"trailing comma\", line: 1, column: 8)"},
  };
  for (const auto& [data, error] : cases) {
    Host host;
    log::Capture capture;
    EXPECT_EQ(host.run(report("_tarnwickEmit('event', " + JsonValue(data).dump() + ")")), "false") << data;
    EXPECT_EQ(capture.with_message("Error with tarnwick runtime: InvalidJsonDataEmitted(" + error + ")").size(), 1u)
        << data;
  }
}

// A result goes to the issue store first, which removes resolves, then gains identity, network and
// device fields and is sent as compact JSON with sorted keys. The braced uppercase uid becomes
// lowercase without braces, completed is added as true, signal level 55 is written as -55, and
// unknown fields such as x pass through.
TEST(Emit, ResultIsEnrichedAndSettlesIssuesFirst) {
  Host host;
  EXPECT_EQ(host.run(report("_tarnwickEmit('result', JSON.stringify({resolves: ['A'], "
                            "uid: '{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}', succeeded: false, target: 'a\"b', x: 1}))")),
            "true");
  EXPECT_EQ(host.issues->resolved_codes, std::vector<std::string>{"A"});
  ASSERT_EQ(host.sink->sent.size(), 1u);
  EXPECT_EQ(host.sink->sent[0].first, EntityType::Result);
  auto r = host.sent(0);
  EXPECT_FALSE(r.contains("resolves"));
  EXPECT_EQ(r["uid"], "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(r["succeeded"], true);
  EXPECT_EQ(r["completed"], true);
  EXPECT_EQ(r["target"], "a\\b");
  EXPECT_EQ(r["client"], "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(r["device_uid"], "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(r["code_revision"], "9.9.9");
  EXPECT_EQ(r["service"], "svc");
  EXPECT_EQ(r["ssid_key"], "net-1");
  EXPECT_EQ(r["wifi_signal_level"], -55);
  EXPECT_EQ(r["x"], 1);
  // Only the length is checked, since the time is not fixed here.
  EXPECT_EQ(r["timestamp"].get<std::string>().size(), 26u);
  // Compact, keys in byte order.
  EXPECT_EQ(host.sink->sent[0].second, json::to_text(r));
}

// An event is sent with keys sorted but otherwise as given, keeping a non-UUID uid, and also logs
// an unhandled entity type. A path observation gets target_host from the procedure while keeping
// its own target, the sensor UID from global state, the network key as network_uid, a null
// test_cycle_uid and no wifi_ssid. An issue goes only to the tracker, with the network key in its
// context.
TEST(Emit, EventsPathObservationsAndIssues) {
  Host host;
  log::Capture capture;
  host.run("_tarnwickEmit('event', '{\"uid\":\"not-a-uuid\",\"b\":1,\"a\":2}');"
           "_tarnwickEmit('pathobservation', '{\"target\":\"mine\",\"hops\":[]}');"
           "_tarnwickEmit('issue', '{\"code\":\"C\"}')");
  ASSERT_EQ(host.sink->sent.size(), 2u);
  EXPECT_EQ(host.sink->sent[0].second, "{\"a\":2,\"b\":1,\"uid\":\"not-a-uuid\"}");
  EXPECT_EQ(capture.with_message("Unhandled entity type: Event").size(), 1u);
  auto path = host.sent(1);
  EXPECT_EQ(path["target_host"], "proc-target");
  EXPECT_EQ(path["target"], "mine");
  EXPECT_EQ(path["sensor_uid"], "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(path["network_uid"], "net-1");
  EXPECT_TRUE(path["test_cycle_uid"].is_null());
  EXPECT_FALSE(path.contains("wifi_ssid"));
  ASSERT_EQ(host.issues->tracked.size(), 1u);
  EXPECT_EQ(host.issues->tracked[0]["context"]["network_key"], "net-1");
}

// A missing primary DNS is written as null. Without global state a result emission returns false
// and logs GlobalStateNotInitialized, and calling emit with one argument throws an arity error the
// script can catch.
TEST(Emit, MissingPrimaryDnsIsNullAndMissingGlobalStateFails) {
  Host host;
  host.context = wifi_context(false);
  EXPECT_EQ(host.run(report("_tarnwickEmit('result', '{\"resolves\":[]}')")), "true");
  ASSERT_EQ(host.sink->sent.size(), 1u);
  EXPECT_TRUE(host.sent(0)["primary_dns"].is_null());

  Host unset;
  unset.global->set = false;
  log::Capture capture;
  EXPECT_EQ(unset.run(report("_tarnwickEmit('result', '{\"resolves\":[]}')")), "false");
  EXPECT_EQ(capture.with_message("Error with tarnwick runtime: GlobalStateNotInitialized").size(), 1u);
  EXPECT_EQ(unset.run(report("(() => { try { _tarnwickEmit('result') } catch (e) { return e.message } })()")),
            "Error calling function with 1 argument(s) while 2 where expected");
}

// The code must match exactly, so a lowercase variant or the empty string gives undefined in the
// script.
TEST(ExistingIssue, ExactKeyOnly) {
  Host host;
  host.issues->known["CODE"] = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(host.run(report("_tarnwickGetExistingIssueUid('CODE') + '|' + _tarnwickGetExistingIssueUid('code') + '|' +"
                            " _tarnwickGetExistingIssueUid('')")),
            "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee|undefined|undefined");
}

// No level means info and 'warn' means warning; a level word in any other case is rejected and
// logged as an error that quotes the word. Only events from the script log target are compared.
TEST(ScriptLog, LevelsAndInvalidWords) {
  Host host;
  log::Capture capture;
  host.run("_tarnwickLog('plain'); _tarnwickLog('w', 'warn'); _tarnwickLog('lost', 'Warn')");
  auto events = capture.events();
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const auto& e : events) {
    if (e.target == "tarnwick::procedure::javascript::qev::functions::log") seen.emplace_back(e.level, e.message);
  }
  std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::Info, "plain"},
      {log::Level::Warn, "w"},
      {log::Level::Error, "The Script failed to complete it's run Invalid log level specified Warn"}};
  EXPECT_EQ(seen, expected);
}

// Command names map case-sensitively to fixed enum values, and lowercase, padded, unknown or empty
// names have none. Through the interpreter, an unknown name rejects the returned promise with the
// runtime error text, while a missing argument or a numeric name throws synchronously.
TEST(CallPal, CommandWordsAndArgumentErrors) {
  using functions::PalCommand;
  EXPECT_EQ(*functions::pal_command_from_name("Curl"), PalCommand::Curl);
  EXPECT_EQ(static_cast<int>(*functions::pal_command_from_name("Iperf3")), 20);
  EXPECT_EQ(static_cast<int>(*functions::pal_command_from_name("GetSystemInformation")), 17);
  EXPECT_EQ(static_cast<int>(*functions::pal_command_from_name("ReverseDns")), 4);
  EXPECT_EQ(static_cast<int>(*functions::pal_command_from_name("GetSystemActivity")), 16);
  for (const char* word : {"curl", " Curl", "getPcapBetween", ""}) EXPECT_FALSE(functions::pal_command_from_name(word));

  Host host;
  EXPECT_EQ(host.run("_tarnwickCallPal('curl', []).catch(e => " + report("e.message") + ")"),
            "Error converting from 'TarnwickError' into js 'Error': Could not effectively interpret the script: "
            "PAL command called that isn't handled by runtime: curl");
  EXPECT_EQ(host.run(report("(() => { try { _tarnwickCallPal('Curl') } catch (e) { return e.message } })()")),
            "Error calling function with 1 argument(s) while 2 where expected");
  EXPECT_EQ(host.run(report("(() => { try { _tarnwickCallPal(1, []) } catch (e) { return e.message } })()")),
            "Error converting from js 'int' into type 'string'");
}

// Query names list the address reversed, IPv4 octets or all 32 IPv6 nibbles, under a zone for each
// family; an IPv4-mapped address keeps the IPv6 form. A leading space, empty text and a zone
// suffix are invalid.
TEST(AsLookup, QueryNamesAndRecords) {
  using namespace as_lookup::query;
  auto name = [](const char* a) {
    auto n = build_query_name(a);
    return std::holds_alternative<std::string>(n) ? std::get<std::string>(n) : "invalid: " + std::get<AsLookupError>(n).display();
  };
  EXPECT_EQ(name("192.0.2.1"), "1.2.0.192.origin.asn.cymru.com");
  EXPECT_EQ(name("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.origin6.asn.cymru.com");
  EXPECT_EQ(name("::ffff:192.0.2.1"),
            "1.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.origin6.asn.cymru.com");
  EXPECT_EQ(name(" 192.0.2.1"), "invalid: Invalid IP address:  192.0.2.1");
  EXPECT_EQ(name(""), "invalid: Invalid IP address: ");
  EXPECT_EQ(name("fe80::1%eth0"), "invalid: Invalid IP address: fe80::1%eth0");

  // parse_asn takes the first word before the pipe and prefixes AS, keeping leading zeros and a
  // plus sign. It accepts up to 4294967295, the largest 32-bit unsigned value, and trims no-break
  // and em spaces. It rejects larger values, an empty first field, an existing AS prefix, a bare
  // plus and negatives.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"64500 64501 | 192.0.2.0/24 | US", "AS64500"}, {"0064500|x", "AS0064500"}, {"+64500 | x", "AS+64500"},
      {"4294967295|x", "AS4294967295"}, {"4294967296|x", ""}, {"", ""}, {"|64500", ""}, {"AS64500 | x", ""},
      {"+|x", ""}, {"-5|x", ""}, {"\u00a064500\u2003|x", "AS64500"},
  };
  for (const auto& [record, expected] : records) EXPECT_EQ(parse_asn(record).value_or(""), expected) << record;
}

// The promise resolves to a JSON object. On success it holds the first record's ASN. Otherwise it
// names the first record when that record does not parse, reports an empty record set, or reports
// a failed, empty or gRPC-status answer. The extra argument is accepted and a numeric address
// throws.
TEST(AsLookup, ThroughTheInterpreter) {
  using O = DnsTxtLookupOutcome;
  struct Case {
    std::string address;
    O answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", O{O::Records{{"64500 | 192.0.2.0/24", "64501 | x"}}}, R"({"success":true,"asn":"AS64500"})"},
      {"192.0.2.1", O{O::Records{{"bad", "64501"}}}, R"({"success":false,"error":"Failed to parse ASN from TXT record 'bad'"})"},
      {"192.0.2.1", O{O::Records{}}, R"({"success":false,"error":"No ASN record found for IP: 192.0.2.1"})"},
      {"192.0.2.1", O{O::Failed{2}},
       R"({"success":false,"error":"AS lookup failed for 192.0.2.1: PAL DNS TXT lookup failed with reason: 2"})"},
      {"192.0.2.1", O{O::Empty{}}, R"({"success":false,"error":"AS lookup failed for 192.0.2.1: Empty PAL response"})"},
      {"192.0.2.1", O{O::Status{as_lookup::query::grpc_status_text(14, "connection refused")}},
       R"({"success":false,"error":"AS lookup failed for 192.0.2.1: code: 'The service is currently unavailable', message: connection refused"})"},
      {" 1.2.3.4", O{O::Empty{}}, R"({"success":false,"error":"Invalid IP address:  1.2.3.4"})"},
  };
  for (const auto& c : cases) {
    Host host;
    host.dns->answer = c.answer;
    EXPECT_EQ(host.run("_tarnwickAsLookup(" + JsonValue(c.address).dump() + ", 'extra').then(a => " + report("a") + ")"),
              c.expected);
    // Every valid address queries DNS once; the address with a leading space is rejected before
    // any lookup.
    EXPECT_EQ(host.dns->names.size(), c.address.starts_with(' ') ? 0u : 1u);
  }
  Host host;
  EXPECT_EQ(host.run(report("(() => { try { _tarnwickAsLookup(5) } catch (e) { return e.message } })()")),
            "Error converting from js 'int' into type 'string'");
}

}  // namespace
}  // namespace tarnwick::procedure::javascript
