// Test doubles of the loop's services. Every call is written to one shared journal, so a test can

// GCC 12 reports Asio coroutine frames as a mismatched new/delete pair; a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// assert the exact order of what the loop did across services.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/utils/wipe.hpp"

namespace tarnwick::runtimes::qev::testing {

using Journal = std::vector<std::string>;

inline TarnwickError fake_error(const std::string& text = "boom") { return TarnwickError::invalid_argument_error(text); }

template <class T>
struct Scripted {
  std::deque<T> queue;
  T fallback;
  T next() {
    if (queue.empty()) return fallback;
    T v = std::move(queue.front());
    queue.pop_front();
    return v;
  }
};

struct FakeStates : DesktopStates {
  Journal& j;
  explicit FakeStates(Journal& journal) : j(journal) {}
  asio::awaitable<void> create_error(ErrorState s) override { j.push_back(fmt::format("CreateError {}", int(s))); co_return; }
  asio::awaitable<void> clear_error(ErrorState s) override { j.push_back(fmt::format("ClearError {}", int(s))); co_return; }
  asio::awaitable<void> create_warning(WarningState s) override { j.push_back(fmt::format("CreateWarning {}", int(s))); co_return; }
  asio::awaitable<void> clear_warning(WarningState s) override { j.push_back(fmt::format("ClearWarning {}", int(s))); co_return; }
  asio::awaitable<void> announce_runtime_configured() override { j.push_back("CreateMessage RUNTIME_CONFIGURED"); co_return; }
  asio::awaitable<TarnwickResult<void>> update_log_level(std::optional<std::string> level) override {
    j.push_back("UpdateLogLevel " + level.value_or("-"));
    co_return TarnwickResult<void>{};
  }
};

struct FakeVault : DeviceVault {
  Journal& j;
  std::map<std::string, std::string> secrets;
  bool get_secret_fails = false;
  bool set_secret_fails = false;
  bool system_info_fails = false;
  SystemInformation info{"host-1", "Linux", "Model X"};
  explicit FakeVault(Journal& journal) : j(journal) {}
  asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(std::string key) override {
    j.push_back("GetSecret " + key);
    if (get_secret_fails) co_return std::unexpected(fake_error("vault locked"));
    auto it = secrets.find(key);
    co_return it == secrets.end() ? std::optional<std::string>{} : std::optional<std::string>{it->second};
  }
  asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) override {
    j.push_back("SetSecret " + key);
    if (set_secret_fails) {
      tarnwick::wipe(value);  // as the desktop's vault does with a value it was handed
      co_return std::unexpected(fake_error("store failed"));
    }
    secrets[key] = std::move(value);
    co_return TarnwickResult<void>{};
  }
  std::vector<ProvisionedDevice> updated;
  asio::awaitable<void> update_provisioned_device(ProvisionedDevice device) override {
    j.push_back("UpdateProvisionedDevice " + device.uid.to_string());
    updated.push_back(device);
    co_return;
  }
  asio::awaitable<void> delete_provisioned_device() override { j.push_back("DeleteProvisionedDevice"); co_return; }
  asio::awaitable<TarnwickResult<SystemInformation>> get_system_information() override {
    j.push_back("GetSystemInformation");
    if (system_info_fails) co_return std::unexpected(TarnwickError::os_command_program_error("Could not retrieve System Information"));
    co_return info;
  }
  bool app_activity_fails = false;
  asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity() override {
    j.push_back("GetAppActivity");
    if (app_activity_fails) co_return std::unexpected(fake_error());
    entity_uploader::events::AppResourceUtilization a;
    a.memory_bytes = 1000;
    co_return a;
  }
};

struct FakeNetwork : NetworkFacts {
  Journal& j;
  Scripted<TarnwickResult<std::optional<models::NetworkInterface>>> interface;
  Scripted<TarnwickResult<std::optional<models::WiFiContext>>> wifi;
  Scripted<TarnwickResult<std::optional<models::EthernetContext>>> ethernet;
  Scripted<TarnwickResult<std::optional<models::NetworkContext>>> network;
  explicit FakeNetwork(Journal& journal) : j(journal) {}
  asio::awaitable<TarnwickResult<std::optional<models::NetworkInterface>>> get_network_interface() override {
    j.push_back("GetNetworkInterface");
    co_return interface.next();
  }
  asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context() override {
    j.push_back("GetWifiContext");
    co_return wifi.next();
  }
  asio::awaitable<TarnwickResult<std::optional<models::EthernetContext>>> get_ethernet_context() override {
    j.push_back("GetEthernetContext");
    co_return ethernet.next();
  }
  asio::awaitable<TarnwickResult<std::optional<models::NetworkContext>>> get_network_context() override {
    j.push_back("GetNetworkContext");
    co_return network.next();
  }
  asio::awaitable<TarnwickResult<void>> enable_ap_scans() override { j.push_back("EnableApScan"); co_return TarnwickResult<void>{}; }
  asio::awaitable<TarnwickResult<void>> disable_ap_scans() override { j.push_back("DisableApScan"); co_return TarnwickResult<void>{}; }
};

struct FakeCapture : PacketCaptureControl {
  Journal& j;
  bool start_fails = false;
  bool end_fails = false;
  explicit FakeCapture(Journal& journal) : j(journal) {}
  asio::awaitable<TarnwickResult<void>> start_pcap() override {
    j.push_back("startPcap");
    if (start_fails) co_return std::unexpected(fake_error());
    co_return TarnwickResult<void>{};
  }
  asio::awaitable<TarnwickResult<void>> end_pcap() override {
    j.push_back("endPcap");
    if (end_fails) co_return std::unexpected(fake_error());
    co_return TarnwickResult<void>{};
  }
};

struct FakeUploads : EntityUploads {
  Journal& j;
  int starts = 0;
  std::vector<std::string> events;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> retrievals;
  explicit FakeUploads(Journal& journal) : j(journal) {}
  void start(asio::any_io_executor) override { ++starts; j.push_back("EntityUploader::start"); }
  void send_event(std::string json) override { events.push_back(std::move(json)); }
  void spawn_on_demand_retrieval(std::uint64_t moment, std::function<void()> finished) override {
    j.push_back(fmt::format("spawn_pcap_retrieval {}", moment));
    retrievals.emplace_back(moment, std::move(finished));
  }
};

struct FakeBackend : BackendApi {
  Journal& j;
  Scripted<std::expected<HttpReply, ForeignError>> connectivity{{}, HttpReply{200, "Success"}};
  Scripted<TarnwickResult<HttpReply>> signed_replies{{}, HttpReply{201, ""}};
  Scripted<std::expected<HttpReply, ForeignError>> plain_replies{{}, HttpReply{500, "no"}};
  Scripted<TarnwickResult<std::string>> scripts{{}, std::string("script")};
  bool post_ssid_fails = false;
  struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Request> requests;
  explicit FakeBackend(Journal& journal) : j(journal) {}
  asio::awaitable<std::expected<HttpReply, ForeignError>> get_unsigned(std::string gateway, std::string url) override {
    j.push_back("GET " + url);
    requests.push_back({url, {{"gateway", gateway}}, ""});
    co_return connectivity.next();
  }
  asio::awaitable<TarnwickResult<HttpReply>> post_signed_json(std::string url,
                                                              std::vector<std::pair<std::string, std::string>> headers,
                                                              std::string body) override {
    j.push_back("signed POST " + url);
    requests.push_back({url, std::move(headers), std::move(body)});
    co_return signed_replies.next();
  }
  asio::awaitable<std::expected<HttpReply, ForeignError>> post_plain_json(std::string url, std::string body) override {
    j.push_back("POST " + url);
    requests.push_back({url, {}, std::move(body)});
    co_return plain_replies.next();
  }
  asio::awaitable<TarnwickResult<std::string>> get_script(std::string name, std::string version) override {
    j.push_back("get_script " + name + " " + version);
    co_return scripts.next();
  }
  asio::awaitable<TarnwickResult<void>> post_ssid(std::string ssid) override {
    j.push_back("post_ssid " + ssid);
    if (post_ssid_fails) co_return std::unexpected(fake_error());
    co_return TarnwickResult<void>{};
  }
  void spawn_put_device_state(DeviceStatus s) override {
    j.push_back(s == DeviceStatus::RunTest ? "device status run_test" : "device status wait_config");
  }
};

struct FakeClock : ClockCheck {
  Journal& j;
  Scripted<bool> out_of_sync{{}, false};
  explicit FakeClock(Journal& journal) : j(journal) {}
  asio::awaitable<bool> check_system_time() override {
    j.push_back("check_system_time");
    co_return out_of_sync.next();
  }
};

struct FakeServiceStates : ServiceStates {
  Journal& j;
  explicit FakeServiceStates(Journal& journal) : j(journal) {}
  void set_runtime_handle(asio::any_io_executor) override { j.push_back("set_runtime_handle"); }
  void clear_service_states() override { j.push_back("clear_service_states"); }
  void remove_network_specific_states() override { j.push_back("remove_network_specific_states"); }
  void remove_stale_states(std::vector<std::string> uids) override {
    std::string all;
    for (auto& u : uids) all += (all.empty() ? "" : ",") + u;
    j.push_back("remove_stale_states " + all);
  }
};

struct FakeRunner : ProcedureRuns {
  Journal& j;
  Scripted<TarnwickResult<void>> outcomes{{}, TarnwickResult<void>{}};
  std::vector<models::Context> contexts;
  explicit FakeRunner(Journal& journal) : j(journal) {}
  asio::awaitable<TarnwickResult<void>> run(std::uint64_t timeout, std::vector<TestConfigBase> tests, models::Context context,
                                            DeviceConfig) override {
    j.push_back(fmt::format("run {} {} tests={}", context.network_key, timeout, tests.size()));
    contexts.push_back(std::move(context));
    co_return outcomes.next();
  }
};

struct FakeLogs : LogUploads {
  Journal& j;
  int periodic_starts = 0;
  bool first_cycle_fails = false;
  bool startup_fails = false;
  explicit FakeLogs(Journal& journal) : j(journal) {}
  void start_periodic_task() override { ++periodic_starts; j.push_back("start_periodic_log_upload_task"); }
  bool send_periodic_interval(std::optional<std::uint32_t> minutes) override {
    j.push_back(minutes ? fmt::format("periodic interval {}", *minutes) : "periodic interval -");
    return true;
  }
  asio::awaitable<TarnwickResult<void>> upload_startup_logs() override {
    j.push_back("upload_logs startup");
    if (startup_fails) co_return std::unexpected(fake_error());
    co_return TarnwickResult<void>{};
  }
  asio::awaitable<TarnwickResult<void>> upload_first_cycle_logs() override {
    j.push_back("upload_logs first_test_cycle_completed");
    if (first_cycle_fails) co_return std::unexpected(fake_error());
    co_return TarnwickResult<void>{};
  }
};

// Runs one coroutine to its end on a private io_context, rethrowing what it throws.
template <class T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_sync(asio::awaitable<void> work) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnwick::runtimes::qev::testing

namespace tarnwick::runtimes::qev::testing {

inline const std::string kPrivateKey = "-----BEGIN RSA PRIVATE KEY-----\r\nPRIVATE-KEY-MATERIAL\r\n-----END RSA PRIVATE KEY-----\r\n";

struct FakeKeys : DeviceKeys {
  Journal& j;
  bool generation_fails = false;
  explicit FakeKeys(Journal& journal) : j(journal) {}
  TarnwickResult<std::string> generate_private_key() override {
    j.push_back("generate_private_key");
    if (generation_fails) return std::unexpected(TarnwickError::rsa_error(ForeignError("no entropy", "Rng")));
    return kPrivateKey;
  }
  TarnwickResult<std::string> public_key_pem(std::string_view) override { return std::string("PUBLIC-KEY-PEM"); }
};

struct FakeGlobalState : GlobalStateCell {
  Journal& j;
  std::optional<GlobalStateValues> values;
  explicit FakeGlobalState(Journal& journal) : j(journal) {}
  std::optional<GlobalStateValues> get() const override { return values; }
  void set(GlobalStateValues v) override {
    j.push_back("GlobalState::set " + v.device_uid.to_string());
    values = std::move(v);
  }
};

}  // namespace tarnwick::runtimes::qev::testing
