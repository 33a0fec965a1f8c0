// The command table, the start of a call (decoding, the PreserveRoamEvents line, the
// PathObservation gate) and the conversion of replies.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <set>

#include "rpc/src/messages.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_call.hpp"
#include "runtime/src/procedure/javascript/qev/functions/pal/pal_request.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::procedure::javascript::qev::functions::pal {

// Defined in the result type's own namespace so googletest finds it by argument-dependent lookup
// and prints a failing result as its JSON.
void PrintTo(const PalCommandResult& r, std::ostream* os) { *os << r.to_json(); }

namespace {

// Reinterprets the string's bytes in place without copying, so the span is valid only while the
// string it came from lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failure result with an empty response and the given text.
PalCommandResult failed(std::string text) { return {false, {}, std::move(text)}; }

// A run context source that returns the same stored config, or the same stored error, on every
// call.
class FixedRunContext : public RunContextSource {
 public:
  explicit FixedRunContext(TarnwickResult<DeviceConfig> config) : config_(std::move(config)) {}
  TarnwickResult<DeviceConfig> device_config() const override { return config_; }

 private:
  TarnwickResult<DeviceConfig> config_;
};

// A single shared source whose config is an error, so a command that consults the run context gets
// that error.
const FixedRunContext& no_context() {
  static const FixedRunContext none(std::unexpected(
      TarnwickError::specific_script_interpreter_error("No Context set when procedure was run")));
  return none;
}

TEST(PalCommandTable, MatchesThePalServiceExceptTheMethodsScriptsMayNotCall) {
  // Naming the schema file's table keeps the linker from dropping the service's descriptor.
  static const void* volatile keep = &descriptor_table_services_2fpal_2fpal_2eproto;
  (void)keep;
  // The service is looked up by its full name in the generated descriptor pool.
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("tarnwick.Pal");
  ASSERT_NE(service, nullptr);
  // Every service method starts out uncovered and is removed once a table entry maps to it. What
  // is left must be exactly the methods scripts may not call.
  std::set<std::string> uncovered;
  for (int i = 0; i < service->method_count(); ++i) uncovered.insert(service->method(i)->name());
  for (std::size_t i = 0; i < pal_command_count; ++i) {
    const auto& info = pal_commands()[i];
    // The table is indexed by the enum value, so entry i must hold command i.
    EXPECT_EQ(static_cast<std::size_t>(info.command), i);
    const auto* method = service->FindMethodByName(std::string(info.method));
    ASSERT_NE(method, nullptr) << info.name;
    // Each entry's request and reply types must be the method's own input and output messages.
    EXPECT_EQ(method->input_type(), info.request.GetDescriptor()) << info.name;
    EXPECT_EQ(method->output_type(), info.reply.GetDescriptor()) << info.name;
    EXPECT_EQ(pal_method_path(info.command), "/tarnwick.Pal/" + method->name());
    // GetPcap is the only command whose script name differs from its method name.
    EXPECT_EQ(info.name == info.method, info.command != PalCommand::GetPcap) << info.name;
    uncovered.erase(method->name());
  }
  EXPECT_EQ(uncovered, (std::set<std::string>{"startPcap", "endPcap", "DnsTxtLookup", "EnableApScan",
                                              "DisableApScan", "GetEthernetContext"}));
}

TEST(PalCommandTable, NamesMatchExactly) {
  // Lookup is exact: it is case-sensitive, does no trimming, and a method missing from the table
  // is refused.
  EXPECT_EQ(pal_command_from_name("Curl").value(), PalCommand::Curl);
  EXPECT_EQ(pal_command_from_name("GetPcap").value(), PalCommand::GetPcap);
  EXPECT_EQ(pal_command_from_name("Iperf3").value(), PalCommand::Iperf3);
  for (std::string_view name : {"curl", "Curl ", "getPcapBetween", "startPcap", ""}) {
    const auto found = pal_command_from_name(name);
    ASSERT_FALSE(found.has_value()) << name;
    // The refusal text ends with the name as it was given, so an empty name ends the text right
    // after the colon.
    EXPECT_EQ(found.error().message(),
              "Could not effectively interpret the script: PAL command called that isn't handled by runtime: " +
                  std::string(name));
  }
}

TEST(PalRequestStart, DecodesIntoTheCommandsMessageAndSendsOnlyItsFields) {
  struct Case {
    PalCommand command;
    std::string request;
    std::variant<std::string, PalCommandResult> expected;  // body sent, or the failure
  };
  // Literals are split after \x escapes because an escape would otherwise swallow a following hex
  // digit such as '1' or 'a'. The request is decoded into the command's message and encoded again,
  // so a field it does not know is dropped. A length running past the data gives an underflow, a
  // NUL byte is read as tag 0, and bytes that are not UTF-8 in a string field are refused.
  // GetSystemInformation sends an empty body even though its input had two fields.
  const std::vector<Case> cases = {
      {PalCommand::Curl, "", std::string()},
      // ip "1.1" then an unknown field 9: only the ip goes on.
      {PalCommand::ReverseDns, std::string("\x0a\x03" "1.1" "\x48\x05", 7), std::string("\x0a\x03" "1.1", 5)},
      {PalCommand::ReverseDns, "\x0a\x05" "ab",
       failed("failed to decode Protobuf message: ReverseDnsRequest.ip: buffer underflow")},
      {PalCommand::GetSystemInformation, std::string("\x08\x01\x12\x01x", 5), std::string()},
      {PalCommand::GetNetworkInterface, std::string(1, '\0'),
       failed("failed to decode Protobuf message: invalid tag value: 0")},
      {PalCommand::TcpPing, "\x0a\x01\xff",
       failed("failed to decode Protobuf message: Request.target_ip: invalid string value: data is not UTF-8 encoded")},
  };
  for (const auto& c : cases) {
    // Every case runs with no run context; none of these commands consults it.
    const auto started = start_pal_request(c.command, bytes(c.request), no_context());
    // When a body is expected, the call must have produced an outgoing request for the same
    // command.
    if (const auto* body = std::get_if<std::string>(&c.expected)) {
      const auto* out = std::get_if<PalOutgoingRequest>(&started);
      ASSERT_NE(out, nullptr) << pal_command_info(c.command).name;
      EXPECT_EQ(out->command, c.command);
      EXPECT_EQ(out->body, *body);
    } else {
      EXPECT_EQ(std::get<PalCommandResult>(started), std::get<PalCommandResult>(c.expected));
    }
  }
}

TEST(PalRequestStart, PreserveRoamEventsLogsWhatItWasGiven) {
  log::Capture capture;
  // One event: reason DISCONNECTED (7), message "a".
  start_pal_request(PalCommand::PreserveRoamEvents, bytes(std::string("\x0a\x05\x08\x07\x12\x01" "a", 7)),
                    no_context());
  // The same event with a message that is not UTF-8.
  const auto bad = start_pal_request(PalCommand::PreserveRoamEvents,
                                     bytes(std::string("\x0a\x03\x12\x01\xff", 5)), no_context());
  // The failing request also logs its line, so both calls produce one Info line each.
  EXPECT_EQ(std::get<PalCommandResult>(bad),
            failed("failed to decode Protobuf message: RoamEvent.message: PreserveRequest.events: "
                   "invalid string value: data is not UTF-8 encoded"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Info);
    // The log target is the module path, not the test's namespace.
    EXPECT_EQ(e.target, "tarnwick::procedure::javascript::qev::functions::pal");
  }
  // The line shows the decode result: Ok with the message's fields, or Err with the description
  // and the fields walked.
  EXPECT_EQ(events[0].message,
            "Preserving Ok(PreserveRequest { events: [RoamEvent { reason: Disconnected, message: Some(\"a\") }] })");
  // The stack lists the innermost field first: the event's message, then the request's events.
  EXPECT_EQ(events[1].message,
            "Preserving Err(DecodeError { description: \"invalid string value: data is not UTF-8 encoded\", "
            "stack: [(\"RoamEvent\", \"message\"), (\"PreserveRequest\", \"events\")] })");
}

// A script's request can be megabytes of events: the line shows each message's first kilobyte and
// the first events, then how many were left out, within 16 KiB; the request goes on whole.
TEST(PalRequestStart, PreserveRoamEventsLineStaysWithinItsBound) {
  // Twenty events each carry a 1,000,000-character message of one letter ('a' for the first, 'b'
  // for the next, and so on). Forty short events follow, for 60 events in all.
  tarnwick::PreserveRequest request;
  for (int i = 0; i < 20; ++i) {
    auto* e = request.add_events();
    e->set_reason(tarnwick::ROAM_REASON_ROAM_COMPLETED);
    e->set_message(std::string(1000 * 1000, static_cast<char>('a' + i)));
  }
  for (int i = 0; i < 40; ++i) request.add_events()->set_message("short " + std::to_string(i));
  const std::string wire = request.SerializeAsString();
  log::Capture capture;
  const auto started = start_pal_request(PalCommand::PreserveRoamEvents, bytes(wire), no_context());
  ASSERT_TRUE(std::holds_alternative<PalOutgoingRequest>(started));
  // The outgoing body is exactly as long as the wire bytes, so only the log line is cut.
  EXPECT_EQ(std::get<PalOutgoingRequest>(started).body.size(), wire.size());

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const std::string& line = events[0].message;
  EXPECT_LE(line.size(), 16u * 1024u);
  // Each long message is shown as its first 1024 characters followed by " [cut]".
  EXPECT_TRUE(line.starts_with("Preserving Ok(PreserveRequest { events: [RoamEvent { reason: RoamCompleted, message: Some(\"" +
                               std::string(1024, 'a') + " [cut]\") }, RoamEvent { reason: RoamCompleted, message: Some(\"" +
                               std::string(1024, 'b') + " [cut]\") }"))
      << line.substr(0, 100);
  // The last ", .. " starts the count of events left out; the number begins five characters after
  // it.
  const auto left_out_at = line.rfind(", .. ");
  ASSERT_NE(left_out_at, std::string::npos) << line.substr(line.size() - 100);
  EXPECT_TRUE(line.ends_with(" more] })"));
  std::size_t shown = 0;
  for (auto at = line.find("RoamEvent {"); at != std::string::npos; at = line.find("RoamEvent {", at + 1)) ++shown;
  EXPECT_GT(shown, 10u);
  // The events shown plus the count left out must add up to all 60, so none go unaccounted for.
  EXPECT_EQ(shown + std::stoul(line.substr(left_out_at + 5)), 60u);
}

// PathObservation goes on only when the run context's config has one particular feature switch set
// to true.
TEST(PalRequestStart, PathObservationNeedsItsFeatureSwitch) {
  const std::string refused = "PathObservation PAL command called without feature flag enabled on Windows";
  const std::string no_run = "Could not retrieve InterpreterRunContext for feature flag check on Windows";
  const std::string malformed = "failed to decode Protobuf message: Request.target_ip: buffer underflow";
  // Builds a config whose global features are the only part set.
  auto config = [](std::optional<DeviceConfigGlobalFeatures> features) {
    DeviceConfig c;
    c.global.features = std::move(features);
    return TarnwickResult<DeviceConfig>(std::move(c));
  };
  DeviceConfigGlobalFeatures off, on, other_on;
  off.workstation_zeruz_dangerous_internal_only_windows_path_observation_testing = false;
  on.workstation_zeruz_dangerous_internal_only_windows_path_observation_testing = true;
  // A different switch being on must not open the gate.
  other_on.workstation_zeruz_capture_path_observations = true;
  struct Case {
    const char* name;
    TarnwickResult<DeviceConfig> context;
    std::string expected_good, expected_malformed;  // empty: the request goes on
  };
  // When refused, the malformed request gets the same refusal, which shows the gate is checked
  // before the bytes are decoded. Any error from the run context, including a lock failure, gives
  // the no-run-context text. Only with the switch on does the malformed request reach the decoder
  // and fail there.
  const std::vector<Case> cases = {
      {"no features", config(std::nullopt), refused, refused},
      {"switch absent, other switch on", config(other_on), refused, refused},
      {"switch false", config(off), refused, refused},
      {"no run context", no_context().device_config(), no_run, no_run},
      {"lock unusable",
       std::unexpected(TarnwickError::interpreter_run_context_error(
           "Couldn't get a lock on INTERPRETER_CONTEXT_STATE while calling try_get", "poisoned")),
       no_run, no_run},
      {"switch true", config(on), "", malformed},
  };
  for (const auto& c : cases) {
    const FixedRunContext source(c.context);
    // A well-formed request with target_ip "x", which must go on byte for byte when the gate is
    // open.
    const auto good = start_pal_request(PalCommand::PathObservation, bytes("\x0a\x01" "x"), source);
    if (c.expected_good.empty()) {
      EXPECT_EQ(std::get<PalOutgoingRequest>(good).body, "\x0a\x01" "x") << c.name;
    } else {
      EXPECT_EQ(std::get<PalCommandResult>(good), failed(c.expected_good)) << c.name;
    }
    // Field 1 claims 5 bytes but none follow.
    const auto bad = start_pal_request(PalCommand::PathObservation, bytes("\x0a\x05"), source);
    EXPECT_EQ(std::get<PalCommandResult>(bad), failed(c.expected_malformed)) << c.name;
  }
}

// A reply is decoded into the command's reply message and encoded again, so unknown fields are
// dropped. For GetPcap an empty field 1 is kept, while for GetDHCPLeaseInfo it is dropped, so the
// output depends on each reply type. PreserveRoamEvents's field 1 does not survive. A truncated
// varint becomes a failure written as an Internal status text.
TEST(PalReplyConversion, EncodesTheReplyAgain) {
  struct Case {
    PalCommand command;
    std::string reply;
    PalCommandResult expected;
  };
  const std::vector<Case> cases = {
      {PalCommand::GetPcap, "", {true, "", ""}},
      {PalCommand::GetPcap, std::string("\x0a\x00", 2), {true, std::string("\x0a\x00", 2), ""}},
      {PalCommand::GetPcap, std::string("\x0a\x02\x00\x01\x38\x01", 6), {true, std::string("\x0a\x02\x00\x01", 4), ""}},
      {PalCommand::GetDHCPLeaseInfo, std::string("\x0a\x00", 2), {true, "", ""}},
      {PalCommand::CheckWifiAssociation, "\x0a\x02ok", {true, "\x0a\x02ok", ""}},
      {PalCommand::PreserveRoamEvents, "\x08\x01", {true, "", ""}},
      {PalCommand::Iperf3, "\x10\x05", {true, "\x10\x05", ""}},
      {PalCommand::Iperf3, "\x10",
       failed("code: 'Internal error', message: \"failed to decode Protobuf message: Response.tx_bytes: invalid varint\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pal_result_from_reply(c.command, c.reply), c.expected) << pal_command_info(c.command).name;
  }
}

}  // namespace
}  // namespace tarnwick::procedure::javascript::qev::functions::pal
