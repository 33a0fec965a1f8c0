/*
 * Exercises one pass of the qev test loop, run_test_cycle, and the config listener that schedules
 * those passes. CycleWorld wires every fake to one shared Journal. Tests can then read back the
 * relative order of state changes, runs, capture calls and uploads by filtering that journal on
 * line prefixes. The default world is a Wi-Fi interface on SSID Office plus one matching network
 * with three tests. Each test changes the fakes or the config, then compares the returned
 * CycleEnd, the filtered journal and the contexts the runner recorded.
 */
#include "runtime/src/runtimes/qev/test_cycle.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick::runtimes::qev {
namespace {

using namespace testing;

// Builds a minimal test entry in which only the service UID varies, so runs can be told apart by
// the service lists in the stale-state journal lines.
TestConfigBase test_of(std::string service) {
  TestConfigBase t;
  t.service_uid = std::move(service);
  t.type = "icmp_ping";
  t.target = "gw";
  return t;
}

// Wraps tests in a Wi-Fi network entry matched by SSID name.
DeviceConfigWifi wifi_entry(std::string ssid, std::vector<TestConfigBase> tests) {
  DeviceConfigWifi w;
  w.ssid.name = std::move(ssid);
  w.tests = std::move(tests);
  return w;
}

struct CycleWorld {
  // Every fake below writes to this one journal, so the order of calls across different fakes is
  // kept in a single list.
  Journal j;
  FakeStates states{j};
  FakeVault vault{j};
  FakeNetwork network{j};
  FakeCapture capture{j};
  FakeUploads uploads{j};
  FakeBackend backend{j};
  FakeClock clock{j};
  FakeServiceStates service_states{j};
  FakeRunner runner{j};
  FakeLogs logs{j};
  // The wall clock is pinned to a fixed instant, so nothing in a cycle depends on real time.
  utils::ManualWallClock wall{std::chrono::system_clock::time_point{std::chrono::seconds(1'800'000'000)}};
  // Holds references to the fakes declared above, which are built first because members are
  // initialised in declaration order, plus a fresh on-demand retrieval store.
  CycleServices services{states,  vault,          network, capture, uploads, backend,
                         clock,   service_states, runner,  logs,    wall,    std::make_shared<OnDemandRetrievals>()};
  // Carried across cycles, so calling cycle twice on one world models two consecutive cycles, as
  // completed_cycles shows.
  TestLoopState state;
  DeviceConfig config;

  CycleWorld() {
    models::NetworkInterface wlan{"wlan0", "aa:bb:cc:dd:ee:ff", "10.0.0.2", "Wi-Fi", "wifi"};
    network.interface.fallback = std::optional<models::NetworkInterface>(wlan);
    models::WiFiContext wifi;
    wifi.ssid = "Office";
    network.wifi.fallback = std::optional<models::WiFiContext>(wifi);
    network.ethernet.fallback = std::optional<models::EthernetContext>{};
    models::NetworkContext ctx;
    ctx.gateway_address = "10.0.0.1";
    network.network.fallback = std::optional<models::NetworkContext>(ctx);
    config.wifi.emplace_back("office", wifi_entry("Office", {test_of("svc-1"), test_of("svc-1"), test_of("svc-2")}));
  }

  // Switches to a wired interface with no Wi-Fi context and adds an open Ethernet network keyed
  // wired with one test. The dot1x flag sets whether 802.1X authentication is reported, which the
  // scenarios show skips the cycle.
  void use_ethernet(bool dot1x) {
    network.interface.fallback =
        std::optional<models::NetworkInterface>(models::NetworkInterface{"eth0", "aa:bb:cc:dd:ee:01", {}, "Wired", "ethernet"});
    network.wifi.fallback = std::optional<models::WiFiContext>{};
    network.ethernet.fallback = std::optional<models::EthernetContext>(models::EthernetContext{true, "full", 1000});
    models::NetworkContext ctx;
    ctx.wired_dot1x_auth_detected = dot1x;
    network.network.fallback = std::optional<models::NetworkContext>(ctx);
    DeviceConfigEthernet e;
    e.ethernet.security = "open";
    e.tests = {test_of("svc-e")};
    config.ethernet.emplace_back("wired", e);
  }

  // Runs one cycle on a clone of the config with 300 as the run argument, which reappears in the
  // runner's journal lines such as "run office 300 tests=3".
  CycleEnd cycle() { return run_sync(run_test_cycle(config.clone(), services, state, 300)); }

  // Keeps, in their original order, the journal lines that start with any given prefix; rfind from
  // position 0 is a prefix test, and the break stops a line being added twice when two prefixes
  // match.
  Journal only(std::initializer_list<const char*> prefixes) const {
    Journal out;
    for (const auto& line : j) {
      for (const char* p : prefixes) {
        if (line.rfind(p, 0) == 0) {
          out.push_back(line);
          break;
        }
      }
    }
    return out;
  }
  // Only the desktop-state create and clear calls.
  Journal head_states() const { return only({"Create", "Clear"}); }
};

// Lets TEST_F bodies use the world's members directly.
struct CycleFixture : ::testing::Test, CycleWorld {};

// Each scenario changes one thing in a fresh world and checks the CycleEnd, the exact sequence of
// raised and cleared states, and the runs, SSID posts and AP-scan calls. The sequences show the
// checks run in a fixed order and stop at the first one that fails. For example, with no Wi-Fi and
// no Ethernet context the fourth check raises error 11 and nothing after it is touched.
TEST_F(CycleFixture, ScenariosRaiseAndClearTheExactDesktopStates) {
  struct Case {
    const char* name;
    std::function<void(CycleWorld&)> arrange;
    CycleEnd end;
    Journal states;
    Journal also;  // lines that must appear, in this order, among runs, SSID posts and AP-scan calls
  };
  // Sequence when every check passes; error 11 is cleared at two separate points.
  const Journal good = {"ClearError 11", "ClearError 10", "ClearWarning 3", "ClearError 11",
                        "ClearWarning 4", "ClearWarning 1", "ClearError 12"};
  const std::vector<Case> cases = {
      {"good", [](auto&) {}, CycleEnd::Completed, good, {"run office 300 tests=3"}},
      {"no interface",
       [](auto& f) { f.network.interface.fallback = std::optional<models::NetworkInterface>{}; },
       CycleEnd::Skipped,
       {"CreateError 11"},
       {}},
      {"RunOnlyAdminTasks",
       [](auto& f) { f.config.global.restrictions = {Restriction::DoNotUploadFiles, Restriction::RunOnlyAdminTasks}; },
       CycleEnd::Skipped,
       {"ClearError 11", "ClearError 10", "CreateWarning 3"},
       {}},
      {"802.1X on ethernet", [](auto& f) { f.use_ethernet(true); }, CycleEnd::Skipped,
       {"ClearError 11", "ClearError 10", "ClearWarning 3", "ClearError 11", "CreateWarning 4"}, {}},
      {"plain ethernet", [](auto& f) { f.use_ethernet(false); }, CycleEnd::Completed, good, {"run wired 300 tests=1"}},
      {"unknown SSID",
       [](auto& f) { f.config.wifi[0].second.ssid.name = "Home"; },
       CycleEnd::Skipped,
       {"ClearError 11", "ClearError 10", "ClearWarning 3", "ClearError 11", "ClearWarning 4", "CreateWarning 1"},
       {"post_ssid Office"}},
      {"unmanaged network",
       [](auto& f) {
         // The managed network no longer matches Office, so only the wildcard entry marked
         // unmanaged can be chosen; its scanning flag is why DisableApScan appears before the run.
         f.config.wifi[0].second.ssid.name = "Home";
         f.config.global.test_unmanaged_networks = true;
         auto u = wifi_entry("*", {test_of("svc-u")});
         u.ssid.is_unmanaged_network = true;
         u.prevent_wifi_environment_scanning = true;
         f.config.wifi.emplace_back("unmanaged", u);
       },
       CycleEnd::Completed, good, {"DisableApScan", "run unmanaged 300 tests=1"}},
      {"trade restriction",
       [](auto& f) { f.runner.outcomes.fallback = std::unexpected(TarnwickError::global_trade_error()); },
       CycleEnd::GlobalTradeRestriction,
       {"ClearError 11", "ClearError 10", "ClearWarning 3", "ClearError 11", "ClearWarning 4", "ClearWarning 1",
        "CreateError 12"},
       {"run office 300 tests=3"}},
      {"clock out of sync", [](auto& f) { f.clock.out_of_sync.fallback = true; }, CycleEnd::Completed,
       {"ClearError 11", "CreateError 10", "ClearWarning 3", "ClearError 11", "ClearWarning 4", "ClearWarning 1",
        "ClearError 12"},
       {"run office 300 tests=3"}},
      {"no wifi and no ethernet context",
       [](auto& f) { f.network.wifi.fallback = std::optional<models::WiFiContext>{}; },
       CycleEnd::Skipped,
       {"ClearError 11", "ClearError 10", "ClearWarning 3", "CreateError 11"},
       {}},
      {"network context absent",
       [](auto& f) { f.network.network.fallback = std::optional<models::NetworkContext>{}; },
       CycleEnd::Skipped,
       {"ClearError 11", "ClearError 10", "ClearWarning 3"},
       {}},
  };
  // SCOPED_TRACE adds the case name to any failure reported in this iteration, and each case
  // builds its own world so nothing carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleWorld f;
    c.arrange(f);
    EXPECT_EQ(f.cycle(), c.end);
    EXPECT_EQ(f.head_states(), c.states);
    EXPECT_EQ(f.only({"run ", "post_ssid", "EnableApScan", "DisableApScan"}), c.also);
  }
}

// Without a configuration, clearing service states is the only call made.
TEST_F(CycleFixture, NoConfigurationClearsServiceStatesAndRunsNothing) {
  EXPECT_EQ(run_sync(run_test_cycle(std::nullopt, services, state, 300)), CycleEnd::Skipped);
  EXPECT_EQ(j, Journal{"clear_service_states"});
}

// With capture enabled, each of the two runs gets its own start and end capture, and a failing
// first run is logged without stopping the second. Stale states are pruned per network with the
// duplicate svc-1 listed once. Network-specific states are removed only between runs. Logs are
// uploaded after the first completed cycle; a second cycle on the same world uploads nothing and
// completed_cycles reaches 2.
TEST_F(CycleFixture, CaptureIsStartedBeforeAndStoppedAfterEachRun) {
  config.global.pcap_configuration.pcap_enabled = true;
  config.wifi.emplace_back("office-2", wifi_entry("Office", {test_of("svc-3")}));
  runner.outcomes.queue.push_back(std::unexpected(fake_error("script failed")));
  log::Capture logs;
  EXPECT_EQ(cycle(), CycleEnd::Completed);
  EXPECT_EQ(only({"startPcap", "endPcap", "run "}),
            (Journal{"startPcap", "run office 300 tests=3", "endPcap", "startPcap", "run office-2 300 tests=1", "endPcap"}));
  EXPECT_EQ(logs.with_message("An error occurred while trying to run the procedures").size(), 1u);
  // First cycle of the pass: no network change before the first run, only before the second.
  EXPECT_EQ(only({"remove_", "run "}),
            (Journal{"remove_stale_states svc-1,svc-2", "run office 300 tests=3", "remove_network_specific_states",
                     "remove_stale_states svc-3", "run office-2 300 tests=1"}));
  EXPECT_EQ(only({"upload_logs"}), Journal{"upload_logs first_test_cycle_completed"});
  j.clear();
  EXPECT_EQ(cycle(), CycleEnd::Completed);
  EXPECT_EQ(only({"upload_logs"}), Journal{});
  EXPECT_EQ(state.completed_cycles, 2u);
}

// A global-trade error from the first run ends the cycle. Capture is still stopped after
// network-specific states are removed, office-2 never runs, and the cycle is not counted as
// completed.
TEST_F(CycleFixture, TradeRestrictionStopsCaptureAndLeavesTheRemainingRuns) {
  config.global.pcap_configuration.pcap_enabled = true;
  config.wifi.emplace_back("office-2", wifi_entry("Office", {test_of("svc-3")}));
  runner.outcomes.queue.push_back(std::unexpected(TarnwickError::global_trade_error()));
  EXPECT_EQ(cycle(), CycleEnd::GlobalTradeRestriction);
  EXPECT_EQ(only({"startPcap", "endPcap", "run ", "remove_network"}),
            (Journal{"startPcap", "run office 300 tests=3", "remove_network_specific_states", "endPcap"}));
  EXPECT_EQ(state.completed_cycles, 0u);
}

// The device config is traced to the log without the Wi-Fi passphrase. The single run's context
// carries the network key, config metadata, interface MAC and current SSID, and one upload event
// follows.
TEST_F(CycleFixture, RunContextCarriesTheCycleNetwork) {
  config.global.config_metadata = "meta-7";
  config.wifi[0].second.ssid.secrets = "wifi-passphrase-42";
  log::Capture logs;
  EXPECT_EQ(cycle(), CycleEnd::Completed);
  bool config_traced = false;
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("wifi-passphrase-42"), std::string::npos);
    config_traced = config_traced || e.message.rfind("Current device config:\n", 0) == 0;
  }
  EXPECT_TRUE(config_traced);
  ASSERT_EQ(runner.contexts.size(), 1u);
  const auto& ctx = runner.contexts[0];
  EXPECT_EQ(ctx.network_key, "office");
  EXPECT_EQ(ctx.global_config_metadata, "meta-7");
  EXPECT_EQ(ctx.mac_address, "aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(ctx.wifi_context.has_value());
  EXPECT_EQ(ctx.wifi_context->ssid, "Office");
  EXPECT_EQ(uploads.events.size(), 1u);
}

// Drives the listener on an io_context with a manual clock, polling until nothing is ready after
// each step. Ticks fall on a 120-second grid from the start: after a 300-second gap one tick fires
// at once and the next is due at 360 rather than 420, so 59 more seconds bring none. A message
// with no configuration then starts an extra pass that yields none.
TEST(ConfigListenerTest, TicksOnAFixedGridAndMessagesStartExtraPasses) {
  asio::io_context io;
  utils::ManualMonotonicClock clock;
  utils::SequenceRandom random({0});
  Journal j;
  FakeStates states(j);
  auto channel = std::make_shared<ConfigChannel>(io, 1);
  ConfigListener listener(channel, std::chrono::seconds(120), clock, random);
  std::vector<std::string> passes;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        DeviceConfig first;
        first.global.config_metadata = "first";
        co_await channel->async_send(asio::error_code{}, ConfigMessage(first), asio::use_awaitable);
        co_await listener.wait_for_config(states);
        for (int i = 0; i < 3; ++i) {
          auto c = co_await listener.next_config(states);
          passes.push_back(c ? *c->global.config_metadata : "none");
        }
        done = true;
      },
      asio::detached);
  // restart is required because poll leaves the io_context stopped once it runs out of ready
  // handlers, and a stopped context would not run later work.
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  settle();
  // The first tick is due at once.
  ASSERT_EQ(passes, (std::vector<std::string>{"first"}));
  // An overrun of 300 s: one tick at once, then the next on the grid (360 s), not 420 s.
  clock.advance(std::chrono::seconds(300));
  settle();
  ASSERT_EQ(passes.size(), 2u);
  clock.advance(std::chrono::seconds(59));
  settle();
  ASSERT_EQ(passes.size(), 2u);
  // A message without configuration arrives before the tick.
  channel->try_send(asio::error_code{}, ConfigMessage{});
  settle();
  EXPECT_EQ(passes, (std::vector<std::string>{"first", "first", "none"}));
  // Warning 0 is the only state change recorded over the whole sequence.
  EXPECT_EQ(j, Journal{"CreateWarning 0"});
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tarnwick::runtimes::qev
