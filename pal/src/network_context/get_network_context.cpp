/*
 * Gathers the network context of the connected interface by running each blocking platform query
 * in turn on the blocking executor: first the interface, then the DNS servers, then the public
 * address and ISP, then wired 802.1X for Ethernet.
 */
#include "pal/src/network_context/get_network_context.hpp"

#include "pal/src/ip_info/ip_info.hpp"
#include "pal/src/network_context/dot1x.hpp"
#include "pal/src/network_interface/network_interface.hpp"
#include "pal/src/windows_wrappers/dns_servers/dns_servers.hpp"
#include "pal/src/windows_wrappers/platform_errors.hpp"
#include "runtime/src/utils/blocking.hpp"

namespace pal::network_context {

asio::awaitable<std::expected<std::optional<tarnwick::NetworkContext>, tarnwick::TarnwickError>> get_network_context(
    const Platform& platform, asio::any_io_executor blocking) {
  using Outcome = std::expected<std::optional<tarnwick::NetworkContext>, tarnwick::TarnwickError>;
  // The lambdas capture by reference; each one is awaited before the coroutine moves on, so the
  // locals they use outlive them.
  auto interface = co_await tarnwick::utils::run_blocking(blocking, [&] {
    return network_interface::get_connected_network_interface(*platform.interfaces, platform.settings.mac_address_override);
  });
  if (!interface) co_return Outcome(std::unexpect, std::move(interface.error()));
  if (!*interface) co_return Outcome(std::nullopt);
  const network_interface::NetworkInterface& connected = **interface;

  auto dns = co_await tarnwick::utils::run_blocking(blocking, [&] { return windows_wrappers::get_dns_servers(*platform.dns); });
  // DNS failures arrive as platform errors and are converted to the call's error type.
  if (!dns) co_return Outcome(std::unexpect, WindowsApiError{dns.error()}.to_tarnwick_error());

  tarnwick::NetworkContext context;
  for (const auto& server : *dns) context.add_dns_servers(server.to_string());
  if (connected.gateway_ip_address) context.set_gateway_address(connected.gateway_ip_address->to_string());

  // A failed public-address lookup leaves the public address and ISP unset instead of failing the
  // whole call.
  if (auto info = co_await ip_info::get_ip_info(platform, blocking)) {
    context.set_public_ip_address(info->ip);
    context.set_isp(info->org);
  }
  // Only Ethernet interfaces are checked; for any other type the 802.1X field is never set.
  if (connected.interface_type.type == windows_wrappers::InterfaceType::Ethernet) {
    const bool dot1x = co_await tarnwick::utils::run_blocking(blocking, [&] { return is_8021x_enabled(*platform.powershell, connected); });
    context.set_wired_dot1x_auth_detected(dot1x);
  }
  co_return Outcome(std::move(context));
}

}  // namespace pal::network_context
