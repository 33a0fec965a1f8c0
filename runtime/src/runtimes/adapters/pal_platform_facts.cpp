/*
 * Forwards the three Pal context calls on one client. The WiFi context is returned as the call
 * gives it, while the network context and interface replies are converted into models records by
 * the functions below.
 */
#include "runtime/src/runtimes/adapters/pal_platform_facts.hpp"

#include "runtime/src/utils/os/pal_calls.hpp"

namespace tarnwick::runtimes::adapters {

namespace {
// Turns a message field into an optional: the text when its has_ flag is set, else nullopt, so an
// unset field never shows up as an empty string.
std::optional<std::string> optional_text(bool present, const std::string& text) {
  if (!present) return std::nullopt;
  return text;
}
}  // namespace

models::NetworkContext network_context_from_message(const ::tarnwick::NetworkContext& message) {
  models::NetworkContext out;
  out.gateway_address = optional_text(message.has_gateway_address(), message.gateway_address());
  // The repeated field is copied element by element; an empty list stays empty.
  out.dns_servers.assign(message.dns_servers().begin(), message.dns_servers().end());
  out.public_ip_address = optional_text(message.has_public_ip_address(), message.public_ip_address());
  out.isp = optional_text(message.has_isp(), message.isp());
  out.wired_dot1x_auth_detected = message.wired_dot1x_auth_detected();
  return out;
}

models::NetworkInterface network_interface_from_message(const ::tarnwick::NetworkInterface& message) {
  models::NetworkInterface out;
  // The name, MAC address, friendly name and interface type are copied as they stand, with no
  // presence check.
  out.name = message.name();
  out.mac_address = message.mac_address();
  out.ip_address = optional_text(message.has_ip_address(), message.ip_address());
  out.friendly_name = message.friendly_name();
  out.interface_type = message.interface_type();
  return out;
}

asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> PalPlatformFacts::get_wifi_context() {
  auto call = utils::os::get_wifi_context(client_);
  co_return co_await std::move(call);
}

asio::awaitable<TarnwickResult<std::optional<models::NetworkContext>>> PalPlatformFacts::get_network_context() {
  auto call = utils::os::get_network_context(client_);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A call that succeeds with no context gives an empty optional, not an error; an error is passed
  // on unchanged.
  if (!reply->has_value()) co_return std::optional<models::NetworkContext>{};
  co_return std::optional<models::NetworkContext>{network_context_from_message(**reply)};
}

asio::awaitable<TarnwickResult<std::optional<models::NetworkInterface>>> PalPlatformFacts::get_network_interface() {
  auto call = utils::os::get_network_interface(client_);
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_value()) co_return std::optional<models::NetworkInterface>{};
  co_return std::optional<models::NetworkInterface>{network_interface_from_message(**reply)};
}

}  // namespace tarnwick::runtimes::adapters
