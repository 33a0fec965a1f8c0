// The backend requests of the main loop's start-up: the gateway URL, the connectivity check, the
// device metadata after a fresh provisioning and the global trade check.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "runtime/src/models/fernet.hpp"
#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/runtimes/runtime_params.hpp"

namespace tarnwick::runtimes::qev {

// The stored device's URL unchanged, or the token payload's; a token that does not decode is logged
// and its error returned.
TarnwickResult<std::string> gateway_url(const ProvisioningInput& input,
                                        const models::fernet::Clock& clock = models::fernet::system_clock_seconds);

// True exactly when the device's connectivity resource answers 2xx with the body "Success".
asio::awaitable<bool> check_connectivity(BackendApi& backend, const std::string& gateway_url, const Uuid& device_uid);

// The device-metadata body, keys sorted; the group keys only when the payload has them.
std::string system_info_body(const SystemInformation& info, const std::optional<std::string>& dashgroup_uid,
                             const std::optional<std::string>& hierarchy_node_uid);

// Posts the device metadata; only 201 is success.
asio::awaitable<TarnwickResult<void>> post_system_info(BackendApi& backend, const GlobalStateCell& global_state,
                                                       const SystemInformation& info,
                                                       const std::optional<std::string>& dashgroup_uid,
                                                       const std::optional<std::string>& hierarchy_node_uid);

// Restricted exactly when fetching the "gateway" script is refused for a trade restriction.
asio::awaitable<bool> check_global_trade_status(BackendApi& backend);

}  // namespace tarnwick::runtimes::qev
