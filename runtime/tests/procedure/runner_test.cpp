/*
 * Runs ProcedureRunner end to end against in-memory fakes for the platform, script fetching,
 * interpretation, service-state reports, issue sweeps, identity and uptime. The schedule, script
 * store and manual clock are real ones held in a Harness. Each Harness::run builds a fresh runner
 * over the same members and drives its coroutine to completion on a private io_context, so the
 * store and schedule carry from one run to the next. The fakes record what the runner asked of
 * them, and the tests compare those records and the captured log with the expected vertex order
 * and bookkeeping.
 */
#include "runtime/src/procedure/runner.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <set>

#include "runtime/src/utils/log.hpp"
#include "testing/peak_growth.hpp"

namespace tarnwick::procedure {
namespace {

using namespace std::chrono_literals;
using procedure::models::ExecutionResult;

// Runs one awaitable to completion on its own io_context and returns its value; an exception from
// the coroutine is rethrown in the completion handler, so it leaves io.run() and reaches the test.
template <class T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Platform answers: each call takes the next queued answer, or repeats the base one.
struct FakePlatform : PlatformFacts {
  // get_wifi_context returns whatever wifi holds at the call, so a test that changes these fields
  // mid-run changes what the runner sees next; the counters let tests check how often the runner
  // asks.
  std::optional<tarnwick::models::WiFiContext> wifi;
  std::optional<std::string> gateway;
  std::string interface_name = "eth0";
  std::deque<std::function<void(FakePlatform&)>> before_vertex;  // applied at each interface call
  int wifi_calls = 0, network_calls = 0, interface_calls = 0;

  asio::awaitable<TarnwickResult<std::optional<tarnwick::models::WiFiContext>>> get_wifi_context() override {
    ++wifi_calls;
    co_return wifi;
  }
  asio::awaitable<TarnwickResult<std::optional<tarnwick::models::NetworkContext>>> get_network_context() override {
    ++network_calls;
    tarnwick::models::NetworkContext n;
    n.gateway_address = gateway;
    co_return std::optional<tarnwick::models::NetworkContext>(n);
  }
  asio::awaitable<TarnwickResult<std::optional<tarnwick::models::NetworkInterface>>> get_network_interface() override {
    ++interface_calls;
    tarnwick::models::NetworkInterface i;
    i.friendly_name = interface_name;
    co_return std::optional<tarnwick::models::NetworkInterface>(i);
  }
};

struct FakeFetcher : ScriptFetcher {
  std::vector<std::string> fetched;
  std::optional<TarnwickError> failure;
  std::size_t padding = 0;  // bytes added to every script's text
  // Each request is recorded as "name:version" before answering, so failed fetches count too; with
  // failure set, every fetch fails.
  asio::awaitable<TarnwickResult<std::string>> get_script(const std::string& name, const std::string& version) override {
    fetched.push_back(name + ":" + version);
    if (failure) co_return std::unexpected(*failure);
    co_return "script " + name + std::string(padding, ' ');
  }
};

struct Interpreters : ScriptInterpreterFactory {
  std::set<std::string> failing;
  std::set<std::string> timing_out;   // run gives an error
  std::set<std::string> uncreatable;  // create gives an error
  // Texts moved out at the script's run: the message it sets as its failure, or the text of the
  // error it ends with.
  std::map<std::string, std::string> failing_with;
  std::map<std::string, std::string> erring_with;
  std::vector<std::string> ran;  // script ids, in run order
  // Applied after a script ran: lets a test change the network in the middle of a run.
  std::function<void(const std::string&)> after_run;

  // One interpreter per created procedure, holding its owner by reference, so the Interpreters
  // must outlive the run; Harness holds both.
  struct One : ScriptInterpreter {
    Interpreters& owner;
    std::string id;
    One(Interpreters& o, std::string i) : owner(o), id(std::move(i)) {}
    asio::awaitable<TarnwickResult<ExecutionResult>> run(const std::string&, const std::optional<Test>&,
                                                         std::uint64_t timeout) override {
      // The runner passes on the timeout Harness::run gives it.
      EXPECT_EQ(timeout, 300u);
      owner.ran.push_back(id);
      // after_run fires after the id is recorded and before an outcome is chosen; the outcomes are
      // checked in order: timeout, plain failure, failure text, error text, else success.
      if (owner.after_run) owner.after_run(id);
      if (owner.timing_out.contains(id))
        co_return std::unexpected(TarnwickError::script_runtime_error("Script timed out"));
      if (owner.failing.contains(id)) co_return ExecutionResult{ExecutionResult::Failure{"it broke"}};
      // Moving the long text out hands the runner the only copy, so memory growth measured around
      // a run counts the runner's copies rather than the test's.
      if (auto it = owner.failing_with.find(id); it != owner.failing_with.end())
        co_return ExecutionResult{ExecutionResult::Failure{std::move(it->second)}};
      if (auto it = owner.erring_with.find(id); it != owner.erring_with.end())
        co_return std::unexpected(TarnwickError::specific_script_interpreter_error(std::move(it->second)));
      co_return ExecutionResult{ExecutionResult::Success{}};
    }
  };
  TarnwickResult<std::unique_ptr<ScriptInterpreter>> create(tarnwick::models::Context, Procedure p, DeviceConfig) override {
    if (uncreatable.contains(p.script_id)) return std::unexpected(TarnwickError::script_interpreter_error());
    return std::make_unique<One>(*this, p.script_id);
  }
};

struct States : ServiceStateSink {
  std::vector<std::vector<VertexServiceState>> reports;
  void update_service_states(std::vector<VertexServiceState> s) override { reports.push_back(std::move(s)); }
};

struct Issues : IssueSweep {
  int cleared = 0, stale = 0;
  // Counts calls; clearing always succeeds.
  TarnwickResult<void> clear_resolved_issues() override {
    ++cleared;
    return {};
  }
  void remove_stale_issues() override { ++stale; }
};

struct Identity : DeviceIdentitySource {
  TarnwickResult<DeviceIdentity> device_identity() const override {
    return DeviceIdentity{"https://gw.test", *Uuid::parse("00000000-0000-3000-8000-000000000001")};
  }
};

struct Uptime : UptimeSource {
  TarnwickResult<std::chrono::nanoseconds> runtime_uptime() const override { return 1000s; }
};

struct Harness {
  FakePlatform platform;
  FakeFetcher fetcher;
  Interpreters interpreters;
  States states;
  Issues issues;
  Identity identity;
  Uptime uptime;
  // The clock and seeded random feed the real schedule, which keeps service runs and cycle times
  // across runs.
  utils::ManualMonotonicClock clock;
  utils::SequenceRandom random{{0}};
  ProcedureSchedule schedule{clock, random};
  // Kept across runs, so a later run can take scripts from it without fetching.
  ScriptStore scripts;
  std::optional<std::string> dev_folder;
  DeviceConfig config;
  tarnwick::models::Context context;

  Harness() {
    // Nine scripts at version "7": the seven built-ins plus icmp_ping and tcp_ping; voip_mos is
    // absent unless a test adds it.
    for (const char* id : {"gateway", "dns_resolve", "connectivity", "ap_scan", "wifi_stats", "device_information",
                           "device_gateway_connectivity", "icmp_ping", "tcp_ping"})
      config.global.procedure_manifest.push_back({id, "7"});
    // Ethernet by default, so the graph leaves out ap_scan and the runner asks the platform only
    // for the interface.
    context.interface_context = {"eth0", "ethernet", "eth0"};
  }
  // Puts the same SSID in the run's context and in the platform's answer and switches to a wifi
  // interface, so the run starts with nothing changed.
  void on_wifi(std::string ssid) {
    tarnwick::models::WiFiContext w;
    w.ssid = std::move(ssid);
    context.wifi_context = w;
    context.interface_context.interface_type = "wifi";
    platform.wifi = w;
  }
  TarnwickResult<void> run(const std::vector<TestConfigBase>& tests = {}) {
    // A new runner per call over the same members, with a timeout of 300.
    ProcedureRunner runner({platform, fetcher, interpreters, states, issues, identity, uptime, schedule, scripts, clock,
                            dev_folder});
    return run_sync(runner.run(300, tests, context, config));
  }
};

// A ping with host and target but no protocol or port.
TestConfigBase ping(std::string uid) {
  TestConfigBase t;
  t.service_uid = std::move(uid);
  t.type = "ping";
  t.service_category = "internal";
  t.target = "host.test";
  t.host = "host.test";
  return t;
}

TEST(ProcedureRunner, RunsEveryVertexFetchingEachScriptOnce) {
  Harness h;
  h.interpreters.failing = {"icmp_ping"};
  log::Capture capture;
  // Service "a" appears twice, so three icmp_ping vertices join the six ethernet built-ins.
  auto ok = h.run({ping("a"), ping("b"), ping("a")});
  ASSERT_TRUE(ok);
  const auto events = capture.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Starting a ProcedureRunner run");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const log::Event& e) {
    return e.message.starts_with("Set to run execution graph:\nExecutionGraph {\n    vertices: [\n        DagVertex {\n");
  }));
  // Order follows the batches: the roots, then dns_resolve, then everything waiting on it.
  EXPECT_EQ(h.interpreters.ran, (std::vector<std::string>{"gateway", "wifi_stats", "device_information", "dns_resolve",
                                                          "connectivity", "device_gateway_connectivity", "icmp_ping",
                                                          "icmp_ping", "icmp_ping"}));
  // icmp_ping:7 once for three vertices; on ethernet only the interface is asked.
  EXPECT_EQ(h.fetcher.fetched.size(), 7u);
  EXPECT_EQ(std::count(h.fetcher.fetched.begin(), h.fetcher.fetched.end(), "icmp_ping:7"), 1);
  EXPECT_EQ(h.platform.wifi_calls + h.platform.network_calls, 0);
  // The interface is checked once per vertex run, nine in all.
  EXPECT_EQ(h.platform.interface_calls, 9);
  ASSERT_EQ(h.states.reports.size(), 10u);  // pending, then one per script
  // The first report lists all nine vertices.
  EXPECT_EQ(h.states.reports[0].size(), 9u);
  EXPECT_EQ(h.states.reports[0][0].state, "test_pending");
  EXPECT_EQ(h.states.reports.back()[0].state, "good");
  // Index 6 is a failed ping, reported as not_tested rather than error.
  EXPECT_EQ(h.states.reports.back()[6].state, "not_tested");
  // Resolved issues are cleared once per vertex and stale ones removed once per run.
  EXPECT_EQ(h.issues.cleared, 9);
  EXPECT_EQ(h.issues.stale, 1);
  ASSERT_TRUE(h.schedule.last_service_run("a"));
  // Every ping fails here, so service a's last run is recorded unsuccessful; built-ins get no
  // service record.
  EXPECT_FALSE(h.schedule.last_service_run("a")->success);
  EXPECT_FALSE(h.schedule.last_service_run("gateway"));  // built-ins have no service
  // The run also records its cycle time.
  EXPECT_TRUE(h.schedule.median_test_cycle_time());

  // A second run takes every script from the store.
  h.fetcher.fetched.clear();
  ASSERT_TRUE(h.run({ping("a")}));
  EXPECT_TRUE(h.fetcher.fetched.empty());
}

TEST(ProcedureRunner, AFailingScriptFailsItsVertexAndTheRunGoesOn) {
  Harness h;
  h.interpreters.timing_out = {"icmp_ping"};
  h.interpreters.uncreatable = {"wifi_stats"};
  log::Capture capture;
  ASSERT_TRUE(h.run({ping("a")}));
  // Six built-ins plus the ping make seven vertices; wifi_stats never gets an interpreter, so six
  // run, and neither failure ends the run.
  EXPECT_EQ(h.interpreters.ran.size(), 6u);  // all but the uncreatable one
  // Each failure is logged twice: the error itself, then the runner's "returned error" line with a
  // readable reason.
  EXPECT_EQ(capture.with_message("Script execution error: ScriptRuntimeError(\"Script timed out\")").size(), 1u);
  EXPECT_EQ(capture.with_message("Script execution returned error: The Script failed to complete it's run Script timed out")
                .size(),
            1u);
  EXPECT_EQ(capture.with_message("Failed to create interpreter: ScriptInterpreterError").size(), 1u);
  EXPECT_EQ(capture.with_message("Script execution returned error: Failed to create interpreter: ScriptInterpreterError")
                .size(),
            1u);
  EXPECT_FALSE(h.schedule.last_service_run("a")->success);
}

// A script's failure message or thrown text is the script's to size: the runner's log lines repeat
// 16 KiB of it and copy no more.
TEST(ProcedureRunner, AScriptsLongFailureIsLoggedCutAndNotCopied) {
  // 64 MiB each for a failure message and an error text.
  constexpr std::size_t kLong = 64u << 20;
  const std::string marker = " [cut]";
  Harness h;
  h.interpreters.failing_with["device_information"] = std::string(kLong, 'm');
  h.interpreters.erring_with["dns_resolve"] = std::string(kLong, 'e');
  log::Capture capture;
  testing::PeakGrowth growth;
  ASSERT_TRUE(h.run({ping("a")}));
  // The run may grow memory by at most 16 MiB, a quarter of one text, so neither text is copied
  // whole.
  EXPECT_LE(growth.mib(), 16u);
  // The expected kept text: the first 16384 characters followed by the marker.
  const std::string kept_m = std::string(16384, 'm') + marker;
  const std::string kept_e = std::string(16384, 'e') + marker;
  EXPECT_EQ(capture.with_message("Script execution returned error: " + kept_m).size(), 1u);
  EXPECT_EQ(capture.with_message("Script execution error: SpecificScriptInterpreterError(\"" + kept_e + "\")").size(), 1u);
  EXPECT_EQ(capture.with_message("Script execution returned error: Could not effectively interpret the script: " + kept_e)
                .size(),
            1u);
  // Every line stays under 17000 bytes: 16384 kept characters plus the fixed wording around them.
  for (const auto& e : capture.events()) EXPECT_LE(e.message.size(), 17000u) << e.message.substr(0, 80);
}

// A backend that names new versions of large scripts in every configuration: the store keeps one
// version of each id, so the program stays flat after the first configuration; a version named
// again after a newer one (a rollback) is fetched again, and then served from the store.
TEST(ProcedureRunner, ANewScriptVersionReplacesTheOlderInTheStore) {
  Harness h;
  // Each fetched script carries 4 MiB of padding, so keeping old versions would show in memory
  // growth.
  h.fetcher.padding = 4u << 20;
  auto name_versions = [&](const std::string& version) {
    for (auto& entry : h.config.global.procedure_manifest) entry.version = version;
  };
  // A run with no tests has only the six ethernet built-ins.
  name_versions("1");
  ASSERT_TRUE(h.run());
  const std::size_t ids = h.fetcher.fetched.size();
  ASSERT_EQ(ids, 6u);  // the built-in scripts of an ethernet run
  EXPECT_EQ(h.scripts.size(), ids);
  {
    testing::PeakGrowth growth;
    // Versions 2 to 5 each fetch all six again while the store stays at six entries, one version
    // per id.
    for (int version = 2; version <= 5; ++version) {
      name_versions(std::to_string(version));
      ASSERT_TRUE(h.run());
      EXPECT_EQ(h.scripts.size(), ids) << version;
    }
    // A script's copies in flight (4 MiB each), not the 4 x 6 older versions.
    EXPECT_LE(growth.mib(), 20u);
  }
  // Five versions of six scripts: 30 fetches.
  EXPECT_EQ(h.fetcher.fetched.size(), 5 * ids);
  EXPECT_TRUE(h.scripts.find("gateway", "5"));
  EXPECT_FALSE(h.scripts.find("gateway", "4"));

  // Rolling back to "4": the first run fetches it again, giving 36, and the second finds it in the
  // store, so gateway:4 is fetched twice, once in the loop and once here.
  name_versions("4");
  ASSERT_TRUE(h.run());
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.fetcher.fetched.size(), 6 * ids);
  EXPECT_EQ(std::count(h.fetcher.fetched.begin(), h.fetcher.fetched.end(), "gateway:4"), 2);
  EXPECT_TRUE(h.scripts.find("gateway", "4"));
  EXPECT_EQ(h.scripts.size(), ids);
}

TEST(ProcedureRunner, ANetworkChangeStopsTheRunWithItsBookkeeping) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> change;
    std::string warning;
  };
  // Messages show old and new values, an absent gateway printing as None; the gateway starts
  // absent and the context's interface name is eth0.
  const std::vector<Case> cases = {
      {"ssid", [](Harness& h) { h.platform.wifi->ssid = "Other"; },
       "Wifi network changed Office -> Other, breaking out of execution graph"},
      {"no wifi", [](Harness& h) { h.platform.wifi.reset(); },
       "Could not get wifi context, breaking out of execution graph"},
      {"gateway", [](Harness& h) { h.platform.gateway = "10.0.0.1"; },
       "Default gateway changed None -> 10.0.0.1, breaking out of execution graph"},
      {"interface", [](Harness& h) { h.platform.interface_name = "wlan1"; },
       "Network interface changed eth0 -> wlan1, breaking out of execution graph"},
  };
  for (const auto& c : cases) {
    Harness h;
    // On wifi the runner compares the wifi context, gateway and interface with their starting
    // values between vertices.
    h.on_wifi("Office");
    // The change happens while the first ping runs, so the second one never starts.
    h.interpreters.after_run = [&](const std::string&) {
      // ran has one entry only after gateway, the first script.
      if (h.interpreters.ran.size() == 1) c.change(h);
    };
    log::Capture capture;
    ASSERT_TRUE(h.run({ping("a")})) << c.name;
    EXPECT_EQ(h.interpreters.ran, std::vector<std::string>{"gateway"}) << c.name;
    EXPECT_EQ(capture.with_message(c.warning).size(), 1u) << c.name;
    // A network change still removes stale issues and records the cycle time, unlike the errors in
    // ErrorsThatEndTheRunSkipItsRecords.
    EXPECT_EQ(h.issues.stale, 1) << c.name;
    EXPECT_TRUE(h.schedule.median_test_cycle_time()) << c.name;  // the duration was recorded
  }
}

TEST(ProcedureRunner, UnmanagedNetworkThatForbidsScanningSkipsTheApScan) {
  Harness h;
  h.on_wifi("Cafe");
  // The wifi entry is marked unmanaged and forbids scanning; the connected SSID "Cafe" is not its
  // name, yet the scan is skipped.
  h.config.global.test_unmanaged_networks = true;
  DeviceConfigWifi unmanaged;
  unmanaged.ssid.name = "Anywhere";
  unmanaged.ssid.is_unmanaged_network = true;
  unmanaged.prevent_wifi_environment_scanning = true;
  h.config.wifi.push_back({"unmanaged", unmanaged});
  ASSERT_TRUE(h.run());
  EXPECT_EQ(std::count(h.interpreters.ran.begin(), h.interpreters.ran.end(), "ap_scan"), 0);
  // Seven wifi vertices less the scan; the platform is asked once per script that runs, six times.
  EXPECT_EQ(h.interpreters.ran.size(), 6u);
  EXPECT_EQ(h.platform.interface_calls, 6);  // not for the skipped scan
}

TEST(ProcedureRunner, DevelopmentCopyReplacesTheFetch) {
  namespace fs = std::filesystem;
  // The process id in the name keeps concurrent test processes apart.
  const fs::path root = fs::temp_directory_path() / ("tarnwick_runner_dev_" + std::to_string(::getpid()));
  fs::create_directories(root / "build");
  // Only gateway has a local copy, under build/, named by its script id with ".js".
  std::ofstream(root / "build" / "gateway.js") << "local";
  Harness h;
  h.dev_folder = root.string();
  ASSERT_TRUE(h.run());
  // gateway is read from the folder, neither fetched nor stored; dns_resolve, with no local copy,
  // is fetched and stored as usual.
  EXPECT_EQ(std::count(h.fetcher.fetched.begin(), h.fetcher.fetched.end(), "gateway:7"), 0);
  EXPECT_FALSE(h.scripts.find("gateway", "7"));
  EXPECT_TRUE(h.scripts.find("dns_resolve", "7"));
  fs::remove_all(root);
}

TEST(ProcedureRunner, ErrorsThatEndTheRunSkipItsRecords) {
  Harness h;
  // Every fetch fails, so the run ends with the fetch error's kind.
  h.fetcher.failure = TarnwickError::global_trade_error();
  auto failed = h.run({ping("a")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TarnwickError::Kind::GlobalTradeError);
  // A run ended by an error skips stale-issue removal and cycle-time recording.
  EXPECT_EQ(h.issues.stale, 0);
  EXPECT_FALSE(h.schedule.median_test_cycle_time());

  Harness g;
  // With no manifest the graph cannot be built, so not even the pending report is sent.
  g.config.global.procedure_manifest.clear();
  auto no_graph = g.run();
  ASSERT_FALSE(no_graph);
  EXPECT_TRUE(g.states.reports.empty());
}

TEST(ProcedureRunner, SchedulingSkipDropsTheBatchAndMarksTheService) {
  Harness h;
  auto paced = ping("a");
  // A frequency limiter on service a; with a run recorded at the clock's current time, the
  // schedule skips the service.
  ConfigLimiter limiter{ConfigLimiter::Frequency{10}};
  paced.limiters = std::vector<ConfigLimiter>{limiter};
  auto voip = paced;
  voip.type = "voip_mos";  // no dependency: offered in the first batch
  voip.port = 5060;
  // The harness manifest lacks voip_mos.
  h.config.global.procedure_manifest.push_back({"voip_mos", "7"});
  auto other_voip = voip;
  other_voip.service_uid = "c";
  other_voip.limiters.reset();
  h.schedule.record_service_run("a", h.clock.now(), true);  // ran just now
  // c's voip_mos runs in the second batch beside dns_resolve, and b's ping is the only icmp_ping.
  ASSERT_TRUE(h.run({voip, paced, other_voip, ping("b")}));
  // Service a is skipped whole (its ping too); the skip dropped c's voip from the first batch, and
  // the next batch offered it again.
  EXPECT_EQ(h.interpreters.ran, (std::vector<std::string>{"gateway", "wifi_stats", "device_information", "dns_resolve",
                                                          "voip_mos", "connectivity", "device_gateway_connectivity",
                                                          "icmp_ping"}));
  // a's last run still reads success, so the skip recorded no failure.
  EXPECT_TRUE(h.schedule.last_service_run("a")->success);
}

}  // namespace
}  // namespace tarnwick::procedure
