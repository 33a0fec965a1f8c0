#include "runtime/src/runtimes/qev/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "runtime/src/utils/log.hpp"
#include "token_fixture.hpp"

namespace tarnwick::runtimes::qev {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct FakePublisher : ConfigPublishing {
  struct Handle : RunningTask {
    int& live;
    explicit Handle(int& l) : live(l) { ++live; }
    ~Handle() override { --live; }
  };
  Journal& j;
  int starts = 0;
  int live = 0;
  ConfigMessage message;
  explicit FakePublisher(Journal& journal) : j(journal) {}
  std::unique_ptr<RunningTask> start(std::shared_ptr<ConfigChannel> channel, std::chrono::seconds interval) override {
    ++starts;
    j.push_back(fmt::format("config publisher start {}s", interval.count()));
    channel->try_send(asio::error_code{}, message ? ConfigMessage(message->clone()) : ConfigMessage{});
    return std::make_unique<Handle>(live);
  }
};

struct FakeRpc : RpcChannelCell {
  Journal& j;
  bool fails = false;
  explicit FakeRpc(Journal& journal) : j(journal) {}
  asio::awaitable<TarnwickResult<void>> connect(std::uint16_t port, const std::string&) override {
    j.push_back(fmt::format("connect {}", port));
    if (fails) co_return std::unexpected(TarnwickError::rpc_connection_failure("Failed to connect with retry attempts: 3"));
    co_return TarnwickResult<void>{};
  }
};

struct FakeStart : RuntimeStartInstant {
  Journal& j;
  explicit FakeStart(Journal& journal) : j(journal) {}
  void set_once() override { j.push_back("start instant"); }
};

struct MainLoopWorld {
  Journal j;
  FakeStates states{j};
  FakeVault vault{j};
  FakeNetwork network{j};
  FakeCapture capture{j};
  FakeUploads uploads{j};
  FakeBackend backend{j};
  FakeKeys keys{j};
  FakeGlobalState global{j};
  FakeClock clock_check{j};
  FakeServiceStates service_states{j};
  FakeRunner runner{j};
  FakeLogs logs{j};
  FakePublisher publisher{j};
  FakeRpc rpc{j};
  FakeStart start{j};
  utils::os::IdentitySources identity{[] { return std::optional<std::string>("AGENT-7"); },
                                      [] { return std::expected<std::string, std::string>("unused"); }};
  utils::ManualMonotonicClock mono;
  utils::ManualWallClock wall{std::chrono::system_clock::time_point{seconds(1'800'000'000)}};
  utils::SequenceRandom random{{0}};
  RuntimeEnvironment env{states, vault,   network, capture,   uploads, backend, keys,  global, clock_check, service_states,
                         runner, logs,    publisher, rpc,     start,   identity, mono,  wall,   random,      token_clock};
  Uuid uid = utils::os::device_uid_from_id("AGENT-7");

  asio::io_context io;
  asio::cancellation_signal stop;
  std::optional<TarnwickResult<void>> result;

  MainLoopWorld() {
    network.interface.fallback =
        std::optional<models::NetworkInterface>(models::NetworkInterface{"wlan0", "aa:bb:cc:dd:ee:ff", {}, "Wi-Fi", "wifi"});
    models::WiFiContext wifi;
    wifi.ssid = "Office";
    network.wifi.fallback = std::optional<models::WiFiContext>(wifi);
    network.ethernet.fallback = std::optional<models::EthernetContext>{};
    network.network.fallback = std::optional<models::NetworkContext>(models::NetworkContext{});
    DeviceConfig config;
    DeviceConfigWifi office;
    office.ssid.name = "Office";
    TestConfigBase t;
    t.service_uid = "svc-1";
    t.type = "icmp_ping";
    office.tests = {t};
    config.wifi.emplace_back("office", office);
    publisher.message = std::move(config);
  }
  ~MainLoopWorld() {
    stop.emit(asio::cancellation_type::terminal);
    settle();
  }

  RuntimeParams stored() {
    RuntimeParams p;
    p.app_version = "2.1.0";
    p.commit_hash = std::string(40, 'c');
    p.rpc_port = 5001;
    p.rpc_token = "rpc-bearer-secret";
    p.provisioning = ProvisionedDevice{uid, uid, "Acme", "https://gw.test"};
    vault.secrets["private_key"] = kPrivateKey;
    return p;
  }
  RuntimeParams token() {
    RuntimeParams p = stored();
    vault.secrets.clear();
    p.provisioning = ProvisioningToken{tokens().tokens.at("staging"), tokens().staging, tokens().production};
    backend.plain_replies.fallback = HttpReply{
        201, fmt::format(R"({{"uid":"{}","customer_uid":"0b5c3e4a-1111-4222-8333-444455556666","customer_name":"Acme"}})",
                         uid.to_string())};
    return p;
  }
  void run(RuntimeParams p) {
    asio::co_spawn(io, runtime_main(std::move(p), env),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr e, TarnwickResult<void> r) {
                     if (!e) result = std::move(r);
                   }));
    settle();
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::steady_clock::duration by) {
    mono.advance(by);
    settle();
  }
  long count(const std::string& line) const { return std::count(j.begin(), j.end(), line); }
  std::size_t index_of(const std::string& line) const { return std::find(j.begin(), j.end(), line) - j.begin(); }
};

struct MainLoop : ::testing::Test, MainLoopWorld {};

TEST_F(MainLoop, StoredDeviceStartsUpInOrderAndRunsACycle) {
  run(stored());
  const std::string u = uid.to_string();
  const Journal startup = {"start instant", "start_periodic_log_upload_task", "set_runtime_handle",
                           "connect 5001", "ClearError 2", "ClearError 3", "ClearError 1",
                           "GetNetworkInterface", "ClearError 11", "check_system_time", "ClearError 10",
                           "GET https://gw.test/device/" + u + "/connectivity", "GetSecret private_key",
                           "UpdateProvisionedDevice " + u, "GlobalState::set " + u, "EntityUploader::start",
                           "ClearError 2", "ClearError 3", "ClearError 1", "CreateMessage RUNTIME_CONFIGURED",
                           "device status wait_config", "GetWifiContext", "config publisher start 30s",
                           "get_script gateway latest", "ClearError 12", "upload_logs startup", "UpdateLogLevel -"};
  ASSERT_GE(j.size(), startup.size());
  EXPECT_EQ(Journal(j.begin(), j.begin() + startup.size()), startup);
  EXPECT_LT(index_of("upload_logs startup"), index_of("run office 300 tests=1"));
  EXPECT_EQ(count("upload_logs first_test_cycle_completed"), 1);
  ASSERT_EQ(uploads.events.size(), 2u);  // app version, then resource utilisation
  EXPECT_NE(uploads.events[0].find("WORKSTATION_ZERUZ_APP_VERSION_INFORMATION"), std::string::npos);
  EXPECT_FALSE(result);
}

TEST_F(MainLoop, UnreachableGatewayOrNoInterfaceRestartsAfterFiveSeconds) {
  backend.connectivity.queue.push_back(HttpReply{503, "down"});
  network.interface.queue.push_back(std::optional<models::NetworkInterface>{});
  run(stored());
  EXPECT_EQ(count("CreateError 11"), 1);
  EXPECT_EQ(count("connect 5001"), 1);
  advance(milliseconds(4999));
  EXPECT_EQ(count("connect 5001"), 1);
  advance(milliseconds(1));
  EXPECT_EQ(count("connect 5001"), 2);
  EXPECT_EQ(count("GetSecret private_key"), 0);  // the gateway did not answer
  advance(seconds(5));
  EXPECT_EQ(count("GetSecret private_key"), 1);
  EXPECT_EQ(count("CreateMessage RUNTIME_CONFIGURED"), 1);
}

TEST_F(MainLoop, EndsWithAnErrorForWhatItCannotRepair) {
  struct Case {
    const char* name;
    std::function<void(MainLoopWorld&)> arrange;
    std::string message;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"clock out of sync", [](MainLoopWorld& w) { w.clock_check.out_of_sync.fallback = true; },
       "Failed to provision device - System time is out of sync", "CreateError 10"},
      {"no private key", [](MainLoopWorld& w) { w.vault.secrets.clear(); },
       "Failed to provision device - No private key found for provisioned device. Device must be re-provisioned.",
       "CreateError 3"},
      {"no system information after provisioning", [](MainLoopWorld& w) { w.vault.system_info_fails = true; },
       "OS command program failure - Could not retrieve System Information", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainLoopWorld w;
    RuntimeParams p = std::string(c.name).find("provisioning") != std::string::npos ? w.token() : w.stored();
    c.arrange(w);
    w.run(std::move(p));
    ASSERT_TRUE(w.result);
    ASSERT_FALSE(*w.result);
    EXPECT_EQ(w.result->error().message(), c.message);
    if (c.state) {
      EXPECT_EQ(w.count(c.state), 1);
    }
  }
}

TEST_F(MainLoop, RpcConnectionFailureEndsTheRuntime) {
  rpc.fails = true;
  run(stored());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().message(), "Failed to connect to the server: Failed to connect with retry attempts: 3");
  EXPECT_EQ(j, (Journal{"start instant", "start_periodic_log_upload_task", "set_runtime_handle", "connect 5001"}));
}

TEST_F(MainLoop, LaterPassesUseTheProvisionedDeviceAndOnePublisherRuns) {
  backend.scripts.queue.push_back(std::unexpected(TarnwickError::global_trade_error()));
  log::Capture logs;
  run(token());
  EXPECT_EQ(count("POST https://gw.test/sensor/actions/provision"), 1);
  EXPECT_EQ(count("signed POST https://gw.test/configure-device"), 1);
  EXPECT_EQ(count("post_ssid Office"), 1);
  EXPECT_EQ(count("CreateError 12"), 1);
  EXPECT_EQ(publisher.live, 1);
  advance(seconds(60));
  EXPECT_EQ(publisher.live, 0);  // the ended pass's publisher is stopped
  advance(seconds(5));
  // Second pass: the stored device, no second registration, no metadata or SSID post.
  EXPECT_EQ(count("GetSecret private_key"), 1);
  EXPECT_EQ(count("POST https://gw.test/sensor/actions/provision"), 1);
  EXPECT_EQ(count("signed POST https://gw.test/configure-device"), 1);
  EXPECT_EQ(count("generate_private_key"), 1);
  EXPECT_EQ(count("GlobalState::set " + uid.to_string()), 1);
  EXPECT_EQ(count("CreateMessage RUNTIME_CONFIGURED"), 2);
  EXPECT_EQ(uploads.starts, 1);
  EXPECT_EQ(publisher.starts, 2);
  EXPECT_EQ(publisher.live, 1);
  EXPECT_EQ(count("start instant"), 1);
  EXPECT_EQ(count("ClearError 12"), 2);  // second pass's trade check, then its cycle's successful run
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("rpc-bearer-secret"), std::string::npos);
    EXPECT_EQ(e.message.find("PRIVATE-KEY-MATERIAL"), std::string::npos);
    EXPECT_EQ(e.message.find("reg-secret-9f"), std::string::npos);
  }
}

TEST_F(MainLoop, UnreadableMacRaisesItsStateAndBacksOff) {
  network.interface.fallback =
      std::optional<models::NetworkInterface>(models::NetworkInterface{"wlan0", "not-a-mac", {}, "Wi-Fi", "wifi"});
  log::Capture logs;
  run(token());
  EXPECT_FALSE(result);
  EXPECT_EQ(count("CreateError 1"), 1);
  EXPECT_EQ(logs.with_message("Unable to read the MAC address of the default network interface: invalid length").size(), 1u);
  advance(seconds(34));
  EXPECT_EQ(count("generate_private_key"), 1);
  advance(seconds(1));
  EXPECT_EQ(count("generate_private_key"), 2);
  advance(seconds(64));
  EXPECT_EQ(count("generate_private_key"), 2);
  advance(seconds(1));
  EXPECT_EQ(count("generate_private_key"), 3);
  // The wait doubles up to its ceiling of ten minutes, plus the five seconds every pass waits.
  int passes = 3;
  for (int wait : {125, 245, 485, 605, 605}) {
    advance(seconds(wait - 1));
    EXPECT_EQ(count("generate_private_key"), passes) << wait;
    advance(seconds(1));
    EXPECT_EQ(count("generate_private_key"), ++passes) << wait;
  }
}

}  // namespace
}  // namespace tarnwick::runtimes::qev
