/*
 * Tests for the runtime adapters, each wired to a test RPC peer. Every test queues canned replies
 * with peer().reply first, then reads back what the peer received through peer().calls(). The
 * first test runs a real procedure runner on an asio io_context and checks two things: the service
 * states the tracker ends with, and the last table Head was sent. The second calls the Head
 * debug-log, error and service-state adapters directly and checks the order of the calls, their
 * encoded requests and the bearer token on each. The third makes a DNS TXT look-up through its
 * callback interface and waits on a promise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "runtime/src/procedure/runner.hpp"
#include "runtime/src/runtimes/adapters/dns_txt_lookup.hpp"
#include "runtime/src/runtimes/adapters/head_debug_log_source.hpp"
#include "runtime/src/runtimes/adapters/head_error_state_reporter.hpp"
#include "runtime/src/runtimes/adapters/pal_platform_facts.hpp"
#include "runtime/src/runtimes/adapters/qev_interpreter_factory.hpp"
#include "runtime/src/runtimes/adapters/runtime_uptime_source.hpp"
#include "runtime/src/runtimes/adapters/service_state_adapters.hpp"
#include "testing/rpc_clients/support.hpp"

namespace tarnwick::testing {
namespace {

using namespace procedure;
namespace adapters = runtimes::adapters;
namespace tracker_ns = utils::service_state_tracker;

// Every script reports success, except icmp_ping's, which reports a failure.
struct ScriptDouble : ScriptFetcher {
  // The version argument is ignored. Each script only calls _tarnwickSetExecutionResult, so a
  // procedure's verdict depends on its name alone.
  asio::awaitable<TarnwickResult<std::string>> get_script(const std::string& name, const std::string&) override {
    if (name == "icmp_ping") co_return "_tarnwickSetExecutionResult({success: false, message: 'unreachable'})";
    co_return "_tarnwickSetExecutionResult({success: true, message: 'ok'})";
  }
};

// clear_resolved_issues always reports success and remove_stale_issues does nothing, so the sweep
// step of the run cannot fail the test.
struct NoIssues : IssueSweep {
  TarnwickResult<void> clear_resolved_issues() override { return {}; }
  void remove_stale_issues() override {}
};

// Every call returns the same gateway URL and UUID.
struct Identity : DeviceIdentitySource {
  TarnwickResult<DeviceIdentity> device_identity() const override {
    return DeviceIdentity{"https://gw.test", *Uuid::parse("00000000-0000-3000-8000-000000000001")};
  }
};

// Builds a minimal ping test. The tracker later reports it under the uid, and its title is checked
// after the run.
TestConfigBase ping(std::string uid) {
  TestConfigBase t;
  t.service_uid = std::move(uid);
  t.service_title = "Ping A";
  t.type = "ping";
  t.service_category = "internal";
  t.target = "host.test";
  t.host = "host.test";
  return t;
}

using Adapters = PeerTest;

// The runner, the QuickJS interpreters, the tracker and its Head reporter, the Pal platform facts
// and the uptime cell, all real: the scripts' verdicts reach the tracker and Head.
TEST_F(Adapters, RunnerResultsReachTheTrackerAndHead) {
  // Canned reply to the Pal interface query. It names the same eth0/ethernet interface as the
  // context set below.
  peer().reply("/tarnwick.Pal/GetNetworkInterface",
               {{"type", "tarnwick.GetNetworkInterfaceResponse"},
                {"fields",
                 {{"network_interface",
                   {{"name", "eth0"}, {"friendly_name", "eth0"}, {"interface_type", "ethernet"}}}}}});
  runtimes::set_runtime_start();

  adapters::PalPlatformFacts platform(client());
  ScriptDouble fetcher;
  RuntimeSettings settings;
  // 32 × 1024 × 1024 = 33,554,432 bytes, the memory cap handed to each script interpreter the
  // factory builds.
  settings.script_memory_limit_bytes = 32u * 1024u * 1024u;
  adapters::QevInterpreterFactory interpreters(settings, {});
  tracker_ns::ServiceStateTracker tracker;
  adapters::TrackerServiceStateSink sink(tracker);
  NoIssues issues;
  Identity identity;
  adapters::RuntimeUptimeSource uptime;
  utils::ManualMonotonicClock clock;
  utils::SequenceRandom random{{0}};
  ProcedureSchedule schedule{clock, random};
  ScriptStore scripts;

  DeviceConfig config;
  // Every procedure id the graph may ask for is listed, all at version "7". The fetcher double
  // ignores the version.
  for (const char* id : {"gateway", "dns_resolve", "connectivity", "ap_scan", "wifi_stats", "device_information",
                         "device_gateway_connectivity", "icmp_ping", "tcp_ping"})
    config.global.procedure_manifest.push_back({id, "7"});
  tarnwick::models::Context context;
  context.interface_context = {"eth0", "ethernet", "eth0"};

  // The runner takes references to all the collaborators above, so they must outlive the run.
  ProcedureRunner runner({platform, fetcher, interpreters, sink, issues, identity, uptime, schedule, scripts, clock,
                          std::nullopt});
  asio::io_context io;
  // Set before co_spawn, so that state changes made during the run can be reported to Head on the
  // same io_context.
  tracker.set_runtime_handle(io.get_executor(), std::make_shared<adapters::HeadServiceStatesReporter>(client()));
  std::optional<TarnwickResult<void>> outcome;
  const std::vector<TestConfigBase> tests = {ping("svc-a")};  // outlives the run, which holds a reference
  // The handler rethrows any exception, so it surfaces out of io.run() and fails the test.
  // Otherwise it keeps the result for the assertions below.
  asio::co_spawn(io, runner.run(300, tests, context, config),
                 [&](std::exception_ptr e, TarnwickResult<void> r) {
                   if (e) std::rethrow_exception(e);
                   outcome.emplace(std::move(r));
                 });
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().message();

  auto states = tracker.get_service_states();
  auto find = [&](const std::string& uid) {
    return std::find_if(states.begin(), states.end(), [&](const auto& s) { return s.service_uid() == uid; });
  };
  ASSERT_NE(find("svc-a"), states.end());
  EXPECT_EQ(find("svc-a")->state(), "not_tested");
  EXPECT_EQ(find("svc-a")->service_title(), "Ping A");
  ASSERT_NE(find("gateway"), states.end());
  EXPECT_EQ(find("gateway")->state(), "good");

  // The last report Head received is the tracker's table as it stands.
  auto calls = peer().calls();
  // The tracker may report several times during a run, so only the last UpdateServiceStates
  // request is kept.
  std::string last;
  for (const auto& c : calls)
    if (c["method"] == "/tarnwick.Head/UpdateServiceStates") last = c["request_hex"];
  ASSERT_FALSE(last.empty());
  // The decoded list is compared index by index with get_service_states, so the order sent must
  // match the tracker's order too.
  auto sent = peer().decode("tarnwick.ServiceStateRequest", last)["service_states"];
  ASSERT_EQ(sent.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(sent[i]["service_uid"], states[i].service_uid());
    EXPECT_EQ(sent[i]["state"], states[i].state());
  }
}

TEST_F(Adapters, HeadCallsCarryTheirRequestAndToken) {
  // Two replies are queued for the same method, a success and then an error status with the
  // message "gone". The two get_debug_logs calls below get them in that order.
  peer().reply("/tarnwick.Head/GetDebugLogs",
               {{"type", "tarnwick.Logging.DebugLogsResponse"}, {"fields", {{"result", "UEsFBg=="}}}}, true);
  peer().reply("/tarnwick.Head/GetDebugLogs", {{"code", 14}, {"message", "gone"}}, true);

  adapters::HeadDebugLogSource logs(client());
  auto archive = run(logs.get_debug_logs("runtime.zip"));
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(*archive, std::string("PK\x05\x06", 4));
  auto failed = run(logs.get_debug_logs("runtime.zip"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::RpcQueryStatusFailure);
  // The adapter's text carries the status code name and the peer's message in quotes, and the test
  // pins it exactly.
  EXPECT_EQ(failed.error().message(),
            "Error making the querying: Status { code: Unavailable, message: \"gone\" }");

  adapters::HeadErrorStateReporter errors(client());
  // The results of these calls are not checked here. Only the requests they send are checked,
  // further down.
  run(errors.create_error(ErrorMessage::UNABLE_TO_RETRIEVE_CONFIG));
  run(errors.clear_error(ErrorMessage::GLOBAL_TRADE_RESTRICTION));

  adapters::HeadServiceStatesReporter reporter(client());
  run(reporter.update_service_states({}));  // an empty table is still sent

  auto calls = peer().calls();
  // Five calls in issue order: two GetDebugLogs, CreateError, ClearError and UpdateServiceStates.
  // The indexes below rely on this order.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(peer().decode("tarnwick.Logging.DebugLogsRequest", calls[0]["request_hex"])["options"]["log_type"],
            "runtime.zip");
  EXPECT_EQ(calls[2]["method"], "/tarnwick.Head/CreateError");
  EXPECT_EQ(calls[2]["request_hex"], "0804");
  EXPECT_EQ(calls[3]["method"], "/tarnwick.Head/ClearError");
  EXPECT_EQ(calls[3]["request_hex"], "080c");
  EXPECT_EQ(calls[4]["method"], "/tarnwick.Head/UpdateServiceStates");
  // A request with no entries encodes to zero bytes in protobuf, so its hex is the empty string.
  EXPECT_EQ(calls[4]["request_hex"], "");
  // Every call carries the token, the failed GetDebugLogs included.
  for (const auto& c : calls) EXPECT_EQ(c["metadata"]["authorization"], "Bearer " + test_token);
}

// The script host's DNS TXT look-up on the runtime's client carries the client's token.
TEST_F(Adapters, DnsTxtLookupUsesTheClientsToken) {
  peer().reply("/tarnwick.Pal/DnsTxtLookup",
               {{"type", "tarnwick.DnsTxtLookupResponse"}, {"fields", {{"success", {{"records", {"64500 | x"}}}}}}});
  auto lookup = adapters::dns_txt_lookup_on(client());
  std::promise<procedure::javascript::DnsTxtLookupOutcome> done;
  // The deadline is ten seconds from now. The outcome arrives through the callback, and the
  // promise lets the test block until it does, whichever thread runs it.
  lookup->lookup("1.2.0.192.origin.asn.test", std::chrono::steady_clock::now() + std::chrono::seconds(10),
                 [&](procedure::javascript::DnsTxtLookupOutcome o) { done.set_value(std::move(o)); });
  auto outcome = done.get_future().get();
  // outcome.value is a variant; get_if returns null unless it holds Records, so any other outcome
  // fails the next assertion.
  auto* records = std::get_if<procedure::javascript::DnsTxtLookupOutcome::Records>(&outcome.value);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->records, std::vector<std::string>{"64500 | x"});
  auto calls = peer().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["metadata"]["authorization"], "Bearer " + test_token);
}

}  // namespace
}  // namespace tarnwick::testing
