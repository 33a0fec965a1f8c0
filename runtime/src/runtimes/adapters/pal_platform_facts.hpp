// Connects the procedure runner's PlatformFacts to the Pal context calls on one RPC client,
// converting the reply messages into the runtime's own records.
#pragma once

#include "rpc/src/messages.hpp"
#include "runtime/src/procedure/runner.hpp"
#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::runtimes::adapters {

models::NetworkContext network_context_from_message(const ::tarnwick::NetworkContext& message);
models::NetworkInterface network_interface_from_message(const ::tarnwick::NetworkInterface& message);

class PalPlatformFacts : public procedure::PlatformFacts {
 public:
  explicit PalPlatformFacts(utils::rpc::Client client) : client_(std::move(client)) {}
  asio::awaitable<TarnwickResult<std::optional<models::WiFiContext>>> get_wifi_context() override;
  asio::awaitable<TarnwickResult<std::optional<models::NetworkContext>>> get_network_context() override;
  asio::awaitable<TarnwickResult<std::optional<models::NetworkInterface>>> get_network_interface() override;

 private:
  utils::rpc::Client client_;
};

}  // namespace tarnwick::runtimes::adapters
