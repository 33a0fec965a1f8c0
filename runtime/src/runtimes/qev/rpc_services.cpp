/*
 * Implements the runtime's desktop-state, vault, network-fact, packet-capture and channel services
 * as calls to the Head and Pal services, either directly or through the utils::rpc and utils::os
 * helpers. The direct calls fetch the client through channel_client each time rather than holding
 * one. Replies are translated into the runtime's models: presence flags become optionals, and wide
 * figures are kept only when they fit the signed target. The error and warning calls, the
 * runtime-configured announcement and the provisioned-device calls return nothing; the others
 * return TarnwickError values on failure.
 */
#include "runtime/src/runtimes/qev/rpc_services.hpp"

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/os/pal_calls.hpp"
#include "runtime/src/utils/rpc/channel.hpp"
#include "runtime/src/utils/rpc/error_messages.hpp"
#include "runtime/src/utils/rpc/provisioned_device.hpp"
#include "runtime/src/utils/rpc/secrets.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace rpc = utils::rpc;
using Empty = google::protobuf::Empty;

namespace {

// The system-information failure is logged under the OS utilities' target rather than this
// module's own.
constexpr const char* kOsTarget = "tarnwick::utils::os";

// ip_address is set only when the message has one; the other fields are copied as they are, so an
// unset string field arrives empty.
models::NetworkInterface from_message(const ::tarnwick::NetworkInterface& m) {
  models::NetworkInterface out;
  out.name = m.name();
  out.mac_address = m.mac_address();
  if (m.has_ip_address()) out.ip_address = m.ip_address();
  out.friendly_name = m.friendly_name();
  out.interface_type = m.interface_type();
  return out;
}

models::NetworkContext from_message(const ::tarnwick::NetworkContext& m) {
  models::NetworkContext out;
  if (m.has_gateway_address()) out.gateway_address = m.gateway_address();
  // DNS servers are copied in message order.
  out.dns_servers.assign(m.dns_servers().begin(), m.dns_servers().end());
  if (m.has_public_ip_address()) out.public_ip_address = m.public_ip_address();
  if (m.has_isp()) out.isp = m.isp();
  out.wired_dot1x_auth_detected = m.wired_dot1x_auth_detected();
  return out;
}

// One check covers signed and unsigned inputs alike: casting a negative signed value to uint64
// gives a number above INT64_MAX, so negatives are dropped too. Example: 2^63 as uint64 gives
// nullopt, -1 gives nullopt, 5 gives 5.
template <class T>
std::optional<std::int64_t> figure(bool present, T value) {
  if (!present) return std::nullopt;
  // Figures beyond the event's range are left out rather than wrapped.
  if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

asio::awaitable<void> RpcDesktopStates::create_error(ErrorState s) {
  // The state is cast straight to the RPC code, so the two enumerations must keep the same
  // numbering.
  co_await rpc::create_error(static_cast<rpc::ErrorCode>(s));
}
asio::awaitable<void> RpcDesktopStates::clear_error(ErrorState s) {
  co_await rpc::clear_error(static_cast<rpc::ErrorCode>(s));
}
asio::awaitable<void> RpcDesktopStates::create_warning(WarningState s) {
  co_await rpc::create_warning(static_cast<rpc::WarningCode>(s));
}
asio::awaitable<void> RpcDesktopStates::clear_warning(WarningState s) {
  co_await rpc::clear_warning(static_cast<rpc::WarningCode>(s));
}

// The reply, including any failure, is thrown away, so the announcement cannot fail the caller.
asio::awaitable<void> RpcDesktopStates::announce_runtime_configured() {
  ::tarnwick::CreateMessageRequest request;
  request.set_message(::tarnwick::RUNTIME_CONFIGURED);
  (void)co_await rpc::unary_call<Empty>(rpc::channel_client(), "/tarnwick.Head/CreateMessage", request);
}

asio::awaitable<TarnwickResult<void>> RpcDesktopStates::update_log_level(std::optional<std::string> level) {
  ::tarnwick::UpdateLogLevelRequest request;
  // An empty optional sends the request with log_level unset; an RPC failure becomes a
  // query-status error.
  if (level) request.set_log_level(*level);
  auto reply = co_await rpc::unary_call<Empty>(rpc::channel_client(), "/tarnwick.Head/UpdateLogLevel", request);
  if (!reply) co_return std::unexpected(rpc::query_status_failure(reply.error()));
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<std::optional<std::string>>> RpcDeviceVault::get_secret(std::string key) {
  co_return co_await rpc::get_secret(std::move(key));
}

asio::awaitable<TarnwickResult<void>> RpcDeviceVault::set_secret(std::string key, std::string value) {
  co_return co_await rpc::set_secret(std::move(key), std::move(value));
}

asio::awaitable<void> RpcDeviceVault::update_provisioned_device(ProvisionedDevice device) {
  // The device is passed on as four positional fields: uid, customer name, customer UID and
  // gateway URL, in that order.
  rpc::ProvisionedDeviceFields fields{device.uid, device.customer_name, device.customer_uid, device.sensor_gateway_url};
  co_await rpc::update_provisioned_device(fields);
}

asio::awaitable<void> RpcDeviceVault::delete_provisioned_device() { co_await rpc::delete_provisioned_device(); }

asio::awaitable<TarnwickResult<SystemInformation>> RpcDeviceVault::get_system_information() {
  auto reply = co_await rpc::unary_call<::tarnwick::GetSystemInformationResponse>(
      rpc::channel_client(), "/tarnwick.Head/GetSystemInformation", Empty{});
  // The RPC status is logged with its text, but the returned error carries only a fixed message.
  if (!reply) {
    log::error(kOsTarget, "Error: " + rpc::status_text(reply.error()));
    co_return std::unexpected(TarnwickError::os_command_program_error("Could not retrieve System Information"));
  }
  SystemInformation info;
  // Each field absent from the reply leaves its SystemInformation member at its default.
  if (reply->has_host_name()) info.host_name = reply->host_name();
  if (reply->has_os_name()) info.os_name = reply->os_name();
  if (reply->has_model_name()) info.model_name = reply->model_name();
  co_return info;
}

asio::awaitable<TarnwickResult<entity_uploader::events::AppResourceUtilization>> RpcDeviceVault::get_app_activity() {
  auto reply = co_await rpc::unary_call<::tarnwick::AppActivity>(rpc::channel_client(), "/tarnwick.Head/GetAppActivity",
                                                                 Empty{});
  if (!reply) co_return std::unexpected(rpc::query_status_failure(reply.error()));
  entity_uploader::events::AppResourceUtilization a;
  if (reply->has_cpu_usage()) a.cpu_usage = reply->cpu_usage();
  // Each figure becomes empty when it is absent or above INT64_MAX, instead of failing the whole
  // reply.
  a.memory_bytes = figure(reply->has_memory_bytes(), reply->memory_bytes());
  a.virtual_memory_bytes = figure(reply->has_virtual_memory_bytes(), reply->virtual_memory_bytes());
  a.total_read_bytes = figure(reply->has_total_read_bytes(), reply->total_read_bytes());
  a.total_written_bytes = figure(reply->has_total_written_bytes(), reply->total_written_bytes());
  a.accumulated_cpu_time = figure(reply->has_accumulated_cpu_time(), reply->accumulated_cpu_time());
  a.run_time = figure(reply->has_run_time(), reply->run_time());
  a.system_memory_bytes = figure(reply->has_system_memory_bytes(), reply->system_memory_bytes());
  // Core counts above INT32_MAX are left out, the same rule as the figures, applied at 32 bits.
  if (reply->has_system_cpu_cores() && reply->system_cpu_cores() <= static_cast<std::uint32_t>(INT32_MAX)) {
    a.system_cpu_cores = static_cast<std::int32_t>(reply->system_cpu_cores());
  }
  co_return a;
}

asio::awaitable<TarnwickResult<std::optional<models::NetworkInterface>>> RpcNetworkFacts::get_network_interface() {
  auto found = co_await utils::os::get_network_interface();
  if (!found) co_return std::unexpected(found.error());
  // Having no default interface is an empty success here, while start_pcap treats the same case as
  // an error.
  if (!*found) co_return std::optional<models::NetworkInterface>{};
  co_return std::optional<models::NetworkInterface>(from_message(**found));
}

asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> RpcNetworkFacts::get_wifi_context() {
  co_return co_await utils::os::get_wifi_context();
}

asio::awaitable<TarnwickResult<std::optional<models::EthernetContext>>> RpcNetworkFacts::get_ethernet_context() {
  auto reply = co_await rpc::unary_call<::tarnwick::GetEthernetContextResponse>(
      rpc::channel_client(), "/tarnwick.Pal/GetEthernetContext", Empty{});
  if (!reply) {
    co_return std::unexpected(
        TarnwickError::os_command_program_error("Could not retrieve Ethernet Context: " + rpc::status_text(reply.error())));
  }
  // A reply without an ethernet context gives an empty success, not an error.
  if (!reply->has_ethernet_context()) co_return std::optional<models::EthernetContext>{};
  const auto& e = reply->ethernet_context();
  co_return std::optional<models::EthernetContext>(
      models::EthernetContext{e.carrier_present(), e.duplex_mode(), e.link_speed_bps()});
}

asio::awaitable<TarnwickResult<std::optional<models::NetworkContext>>> RpcNetworkFacts::get_network_context() {
  auto found = co_await utils::os::get_network_context();
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::optional<models::NetworkContext>{};
  co_return std::optional<models::NetworkContext>(from_message(**found));
}

asio::awaitable<TarnwickResult<void>> RpcNetworkFacts::enable_ap_scans() {
  // Each AP scan toggle maps any RPC failure to a query-status error and returns nothing else.
  auto reply = co_await rpc::unary_call<Empty>(rpc::channel_client(), "/tarnwick.Pal/EnableApScan", Empty{});
  if (!reply) co_return std::unexpected(rpc::query_status_failure(reply.error()));
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<void>> RpcNetworkFacts::disable_ap_scans() {
  auto reply = co_await rpc::unary_call<Empty>(rpc::channel_client(), "/tarnwick.Pal/DisableApScan", Empty{});
  if (!reply) co_return std::unexpected(rpc::query_status_failure(reply.error()));
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<void>> RpcPacketCapture::start_pcap() {
  // The interface is looked up again on every start, so capture follows the current default
  // interface; with none, the start fails with missing_default_network_interface.
  auto found = co_await utils::os::get_network_interface();
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(TarnwickError::missing_default_network_interface());
  ::tarnwick::StartPcapRequest request;
  request.set_interface_name((*found)->name());
  auto reply = co_await rpc::unary_call<Empty>(rpc::channel_client(), "/tarnwick.Pal/startPcap", request);
  if (!reply) {
    co_return std::unexpected(
        TarnwickError::os_command_program_error("Couldn't start PCAP for interface: " + rpc::status_text(reply.error())));
  }
  co_return TarnwickResult<void>{};
}

// Stopping goes through the OS helper and names no interface.
asio::awaitable<TarnwickResult<void>> RpcPacketCapture::end_pcap() { co_return co_await utils::os::end_pcap(); }

asio::awaitable<TarnwickResult<void>> RpcChannel::connect(std::uint16_t port, const std::string& rpc_token) {
  // The result of init_channel is returned unchanged, so callers see its error directly.
  co_return co_await rpc::init_channel(port, rpc_token, settings_);
}

}  // namespace tarnwick::runtimes::qev
