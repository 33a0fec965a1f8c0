// The network facts of the connected interface: gateway, DNS servers, public address and ISP,
// wired 802.1X.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "pal/src/platform/platform.hpp"
#include "rpc/src/messages.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace pal::network_context {

// None when no interface is connected. Blocking steps run on `blocking`.
asio::awaitable<std::expected<std::optional<tarnwick::NetworkContext>, tarnwick::TarnwickError>> get_network_context(
    const Platform& platform, asio::any_io_executor blocking);

}  // namespace pal::network_context
