// The network-context handlers: the connected interface, its network facts, its wired link and
// its DHCP lease. Platform work that blocks runs on the blocking pool.
#include <exception>

#include "pal/src/dhcp/dhcp_lease.hpp"
#include "pal/src/ethernet_context/ethernet_context.hpp"
#include "pal/src/network_context/get_network_context.hpp"
#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/platform/platform.hpp"
#include "pal/src/rpc/service/pal_service.hpp"
#include "runtime/src/utils/blocking.hpp"
#include "runtime/src/utils/log.hpp"

namespace pal::rpc::service {
namespace {


}  // namespace

// get_network_context receives the blocking pool and decides itself what runs there. A failure is
// logged at ERROR and ends the call as Unknown with the error's message. A success with no context
// still answers, with network_context left unset.
asio::awaitable<Response<tarnwick::GetNetworkContextResponse>> PalService::get_network_context(Request<Empty>) const {
  const auto platform = pal::platform();
  auto context = co_await network_context::get_network_context(*platform, blocking());
  if (!context) {
    tarnwick::log::error(kTarget, "Failed to get NetworkContext", {{"error", context.error().message()}});
    co_return std::unexpected(status_from_error_text(context.error().message()));
  }
  tarnwick::GetNetworkContextResponse reply;
  if (*context) *reply.mutable_network_context() = std::move(**context);
  co_return reply;
}

// The connected interface is looked up on the blocking pool from the platform's interfaces and its
// MAC address override. A lookup failure ends as UNAVAILABLE, not Unknown. No connected interface
// gives an empty reply, which is still a success. An interface that cannot be converted to its
// message ends as INTERNAL.
asio::awaitable<Response<tarnwick::GetNetworkInterfaceResponse>> PalService::get_network_interface(Request<Empty>) const {
  tarnwick::log::trace(kTarget, "Received Get Network Interface request");
  const auto platform = pal::platform();
  auto interface = co_await tarnwick::utils::run_blocking(blocking(), [&] {
    return network_interface::get_connected_network_interface(*platform->interfaces, platform->settings.mac_address_override);
  });
  if (!interface) {
    tarnwick::log::warn(kTarget, "Error while getting connected network interface: " + interface.error().message());
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, interface.error().message()));
  }
  tarnwick::GetNetworkInterfaceResponse reply;
  if (!*interface) co_return reply;
  auto message = network_interface::network_interface_to_rpc(std::move(**interface));
  if (!message) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, message.error().message()));
  *reply.mutable_network_interface() = std::move(*message);
  co_return reply;
}

// Same shape as the network context: the ethernet context is read on the blocking pool. A failure
// is logged at ERROR and ends as Unknown with the error's message. An empty result gives a reply
// without ethernet_context.
asio::awaitable<Response<tarnwick::GetEthernetContextResponse>> PalService::get_ethernet_context(Request<Empty>) const {
  const auto platform = pal::platform();
  auto context = co_await tarnwick::utils::run_blocking(blocking(), [&] { return ethernet_context::get_ethernet_context(*platform); });
  if (!context) {
    tarnwick::log::error(kTarget, "Failed to get EthernetContext", {{"error", context.error().message()}});
    co_return std::unexpected(status_from_error_text(context.error().message()));
  }
  tarnwick::GetEthernetContextResponse reply;
  if (*context) *reply.mutable_ethernet_context() = ethernet_context::ethernet_context_to_rpc(**context);
  co_return reply;
}

// The interface name is copied out of the request before the blocking lookup. A lease error ends
// as Unknown carrying the error's display text, while the context handlers use the error's
// message.
asio::awaitable<Response<tarnwick::GetDhcpLeaseInfoResponse>> PalService::get_dhcp_lease_info(
    Request<tarnwick::GetDhcpLeaseInfoRequest> request) const {
  tarnwick::log::trace(kTarget, "Received Get DHCP Lease Info request: " + request_debug_text(request));
  const auto platform = pal::platform();
  const std::string interface = request.message.interface();
  auto lease = co_await tarnwick::utils::run_blocking(blocking(), [&] { return dhcp::get_dhcp_lease_info(*platform, interface); });
  if (!lease) co_return std::unexpected(status_from_error_text(lease.error().display()));
  tarnwick::GetDhcpLeaseInfoResponse reply;
  reply.set_dhcp_lease_info(std::move(*lease));
  co_return reply;
}

}  // namespace pal::rpc::service
