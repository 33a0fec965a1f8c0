// The loop's Pal and Head services over the runtime's gRPC channel to the desktop.
#pragma once

#include "runtime/src/runtimes/qev/runtime.hpp"
#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"

namespace tarnwick::runtimes::qev {

// Implements DesktopStates over the Head service: failed calls are dropped, so only
// update_log_level reports an outcome. It holds no state of its own, and RuntimeProcess::Parts
// default-constructs one for the process.
class RpcDesktopStates final : public DesktopStates {
 public:
  asio::awaitable<void> create_error(ErrorState state) override;
  asio::awaitable<void> clear_error(ErrorState state) override;
  asio::awaitable<void> create_warning(WarningState state) override;
  asio::awaitable<void> clear_warning(WarningState state) override;
  asio::awaitable<void> announce_runtime_configured() override;
  asio::awaitable<TarnwickResult<void>> update_log_level(std::optional<std::string> level) override;
};

class RpcDeviceVault final : public DeviceVault {
 public:
  // An absent secret comes back as an empty optional; only a failed call is an error.
  asio::awaitable<TarnwickResult<std::optional<std::string>>> get_secret(std::string key) override;
  // The secret's value is kept out of any returned error text.
  asio::awaitable<TarnwickResult<void>> set_secret(std::string key, std::string value) override;
  // These two return nothing to check, so a failed store or delete of the provisioned device goes
  // unnoticed by the caller.
  asio::awaitable<void> update_provisioned_device(ProvisionedDevice device) override;
  asio::awaitable<void> delete_provisioned_device() override;
  asio::awaitable<TarnwickResult<SystemInformation>> get_system_information() override;
  asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> get_app_activity() override;
};

// Answers the Pal network questions. Each getter separates a failed call (error) from a missing
// fact (empty optional), and run_pass handles those two cases differently.
class RpcNetworkFacts final : public NetworkFacts {
 public:
  asio::awaitable<TarnwickResult<std::optional<models::NetworkInterface>>> get_network_interface() override;
  asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context() override;
  asio::awaitable<TarnwickResult<std::optional<models::EthernetContext>>> get_ethernet_context() override;
  asio::awaitable<TarnwickResult<std::optional<models::NetworkContext>>> get_network_context() override;
  asio::awaitable<TarnwickResult<void>> enable_ap_scans() override;
  asio::awaitable<TarnwickResult<void>> disable_ap_scans() override;
};

// Starts and ends packet capture on the default interface through Pal.
class RpcPacketCapture final : public PacketCaptureControl {
 public:
  asio::awaitable<TarnwickResult<void>> start_pcap() override;
  asio::awaitable<TarnwickResult<void>> end_pcap() override;
};

class RpcChannel final : public RpcChannelCell {
 public:
  explicit RpcChannel(RuntimeSettings settings) : settings_(std::move(settings)) {}
  asio::awaitable<TarnwickResult<void>> connect(std::uint16_t port, const std::string& rpc_token) override;

 private:
  // A copy of the settings, taken by value at construction, so the caller's settings need not
  // outlive this object.
  RuntimeSettings settings_;
};

}  // namespace tarnwick::runtimes::qev
