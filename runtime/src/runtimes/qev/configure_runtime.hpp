// Configures the runtime from a stored device or by provisioning a new one with a token: the device
// key, the gateway URL and the device's UIDs end up in the process-wide state.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/src/models/fernet.hpp"
#include "runtime/src/models/provisioning_token.hpp"
#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/runtimes/runtime_params.hpp"
#include "runtime/src/utils/identity/zeruz_identity.hpp"

namespace tarnwick::runtimes::qev {

// 12 hexadecimal digits, or six two-digit bytes separated by ':' or '-'.
std::expected<std::array<std::uint8_t, 6>, TarnwickError::MacParseFailure> parse_mac_address(std::string_view text);
// Six upper-case bytes joined by ':'.
std::string format_mac_address(const std::array<std::uint8_t, 6>& mac);

struct ConfigureServices {
  DesktopStates& states;
  DeviceVault& vault;
  BackendApi& backend;
  DeviceKeys& keys;
  GlobalStateCell& global_state;
  const utils::os::IdentitySources& identity;
  models::fernet::Clock token_clock = models::fernet::system_clock_seconds;
};

struct Configuration {
  ProvisionedDevice device;
  // Only after a fresh provisioning: the token's payload, for the device-metadata post.
  std::optional<models::ProvisioningPayload> fresh_payload;
};

// Every failure has been logged and its desktop state raised before it is returned.
asio::awaitable<TarnwickResult<Configuration>> configure_runtime(const RuntimeParams& params,
                                                                 const models::NetworkInterface& interface,
                                                                 ConfigureServices& services);

}  // namespace tarnwick::runtimes::qev
