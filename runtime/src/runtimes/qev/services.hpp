// What the runtime's main loop needs of the subsystems around it, each as one small interface, so
// the loop's decisions can be driven by test doubles and the real clients plug in behind adapters.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/src/models/config/device_config.hpp"
#include "runtime/src/models/config/test_config.hpp"
#include "runtime/src/models/run_context.hpp"
#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/models/upload_event.hpp"
#include "runtime/src/utils/api/key_pair.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick::runtimes::qev {

inline constexpr const char* kRuntimeTarget = "tarnwick::runtimes::qev::runtime";

// Error states the desktop shows (the Head error message codes).
enum class ErrorState : int {
  MacAddressUnretrievable = 1,
  InvalidProvisioningToken = 2,
  UnableToProvisionDevice = 3,
  SystemTimeOutOfSync = 10,
  NotConnectedToNetwork = 11,
  GlobalTradeRestriction = 12,
};

// Warning states the desktop shows (the Head warning message codes).
enum class WarningState : int {
  NoTestConfig = 0,
  NetworkNotConfigured = 1,
  TestingDisabled = 3,
  EthernetWithDot1xAuth = 4,
};

// A device provisioned earlier, as the desktop keeps it.
struct ProvisionedDevice {
  Uuid uid;
  Uuid customer_uid;
  std::string customer_name;
  std::string sensor_gateway_url;
  bool operator==(const ProvisionedDevice&) const = default;
};

struct SystemInformation {
  std::optional<std::string> host_name;
  std::optional<std::string> os_name;
  std::optional<std::string> model_name;
};

// The parts of the process-wide state the loop sets and reads.
struct GlobalStateValues {
  utils::api::SharedPem private_key;  // PEM, shared with the global state's; never logged
  std::string sensor_gateway_url;
  std::string version;
  std::string commit_hash;
  Uuid customer_uid;
  Uuid device_uid;
  bool operator==(const GlobalStateValues&) const = default;
};

// An HTTP answer as the start-up checks read it; `body` is absent when it could not be read as text,
// and `body_error` then says why.
struct HttpReply {
  int status = 0;
  std::optional<std::string> body;
  std::string body_error{};
};

enum class DeviceStatus { WaitConfig, RunTest };

// Head: the desktop's error, warning and info states and its log level. Failed calls are dropped.
class DesktopStates {
 public:
  virtual ~DesktopStates() = default;
  virtual asio::awaitable<void> create_error(ErrorState state) = 0;
  virtual asio::awaitable<void> clear_error(ErrorState state) = 0;
  virtual asio::awaitable<void> create_warning(WarningState state) = 0;
  virtual asio::awaitable<void> clear_warning(WarningState state) = 0;
  // Head CreateMessage RUNTIME_CONFIGURED; the outcome is ignored.
  virtual asio::awaitable<void> announce_runtime_configured() = 0;
  virtual asio::awaitable<TarnwickResult<void>> update_log_level(std::optional<std::string> level) = 0;
};

// Head: the stored device, its secrets and the machine's facts.
class DeviceVault {
 public:
  virtual ~DeviceVault() = default;
  virtual asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(std::string key) = 0;
  // Secret values are never put into the returned error's text.
  virtual asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) = 0;
  virtual asio::awaitable<void> update_provisioned_device(ProvisionedDevice device) = 0;
  virtual asio::awaitable<void> delete_provisioned_device() = 0;
  virtual asio::awaitable<TarnwickResult<SystemInformation>> get_system_information() = 0;
  // Head GetAppActivity, already turned into the event's figures.
  virtual asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity() = 0;
};

// Pal: the facts of the current network and the AP-scan switch.
class NetworkFacts {
 public:
  virtual ~NetworkFacts() = default;
  virtual asio::awaitable<TarnwickResult<std::optional<models::NetworkInterface>>> get_network_interface() = 0;
  virtual asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context() = 0;
  virtual asio::awaitable<TarnwickResult<std::optional<models::EthernetContext>>> get_ethernet_context() = 0;
  virtual asio::awaitable<TarnwickResult<std::optional<models::NetworkContext>>> get_network_context() = 0;
  virtual asio::awaitable<TarnwickResult<void>> enable_ap_scans() = 0;
  virtual asio::awaitable<TarnwickResult<void>> disable_ap_scans() = 0;
};

// Pal: packet capture on the default interface.
class PacketCaptureControl {
 public:
  virtual ~PacketCaptureControl() = default;
  virtual asio::awaitable<TarnwickResult<void>> start_pcap() = 0;
  virtual asio::awaitable<TarnwickResult<void>> end_pcap() = 0;
};

// The entity uploader.
class EntityUploads {
 public:
  virtual ~EntityUploads() = default;
  virtual void start(asio::any_io_executor executor) = 0;
  virtual void send_event(std::string json) = 0;
  // Retrieves and uploads the capture around `moment` (Unix seconds) as an on-demand capture, in
  // the uploader's capture queue ahead of the issues' captures; `finished` is called once when its
  // upload has ended, when it ended without one, or when it was dropped.
  virtual void spawn_on_demand_retrieval(std::uint64_t moment, std::function<void()> finished) = 0;
};

// The backend, through the API client. Requests are built by the caller; this only sends them.
class BackendApi {
 public:
  virtual ~BackendApi() = default;
  // Unsigned GET through an API client built on `gateway_url` (default headers and middleware).
  virtual asio::awaitable<std::expected<HttpReply, ForeignError>> get_unsigned(std::string gateway_url,
                                                                              std::string url) = 0;
  // Signed POST of a JSON body through the global state's API client; a signing failure is the error.
  virtual asio::awaitable<TarnwickResult<HttpReply>> post_signed_json(
      std::string url, std::vector<std::pair<std::string, std::string>> headers, std::string body) = 0;
  // POST of a JSON body with a plain HTTP client: no signature, no default headers, no time-out.
  virtual asio::awaitable<std::expected<HttpReply, ForeignError>> post_plain_json(std::string url,
                                                                                 std::string body) = 0;
  virtual asio::awaitable<TarnwickResult<std::string>> get_script(std::string name, std::string version) = 0;
  virtual asio::awaitable<TarnwickResult<void>> post_ssid(std::string ssid) = 0;
  virtual void spawn_put_device_state(DeviceStatus status) = 0;
};

// The device's key pair.
class DeviceKeys {
 public:
  virtual ~DeviceKeys() = default;
  virtual TarnwickResult<std::string> generate_private_key() = 0;
  virtual TarnwickResult<std::string> public_key_pem(std::string_view private_key) = 0;
};

// The process-wide state of the configured runtime.
class GlobalStateCell {
 public:
  virtual ~GlobalStateCell() = default;
  virtual std::optional<GlobalStateValues> get() const = 0;
  // Sets the state, or replaces it whole when it holds another device's values.
  virtual void set(GlobalStateValues values) = 0;
};

// The clock check against NTP: true when the clock is more than 300 s off.
class ClockCheck {
 public:
  virtual ~ClockCheck() = default;
  virtual asio::awaitable<bool> check_system_time() = 0;
};

// The service-state tracker.
class ServiceStates {
 public:
  virtual ~ServiceStates() = default;
  virtual void set_runtime_handle(asio::any_io_executor executor) = 0;
  virtual void clear_service_states() = 0;
  virtual void remove_network_specific_states() = 0;
  virtual void remove_stale_states(std::vector<std::string> service_uids) = 0;
};

// The procedure runner: one configuration's tests, awaited to the end.
class ProcedureRuns {
 public:
  virtual ~ProcedureRuns() = default;
  virtual asio::awaitable<TarnwickResult<void>> run(std::uint64_t script_timeout_secs, std::vector<TestConfigBase> tests,
                                                    models::Context context, DeviceConfig config) = 0;
};

// Debug logs: the periodic upload task's control and the one-off uploads.
class LogUploads {
 public:
  virtual ~LogUploads() = default;
  // Starts the periodic task; the loop hands it the interval (minutes, or none) every cycle. Returns
  // false when the task no longer exists.
  virtual void start_periodic_task() = 0;
  virtual bool send_periodic_interval(std::optional<std::uint32_t> minutes) = 0;
  virtual asio::awaitable<TarnwickResult<void>> upload_startup_logs() = 0;
  virtual asio::awaitable<TarnwickResult<void>> upload_first_cycle_logs() = 0;
};

}  // namespace tarnwick::runtimes::qev
