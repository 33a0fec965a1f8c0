// Connects the backend client's HeadCalls (the middleware's gateway-unreachable error state and
// the backend's order to forget the device) to the runtime's Head RPC wrappers on the shared
// channel, or on a given Client.
#pragma once

#include "runtime/src/runtimes/adapters/rpc_client_choice.hpp"
#include "runtime/src/utils/api/head_calls.hpp"

namespace tarnwick::runtimes::adapters {

class RpcHeadCalls final : public utils::api::HeadCalls {
 public:
  // Without a client, each call uses the stored channel (init_channel must have succeeded).
  RpcHeadCalls() = default;
  explicit RpcHeadCalls(utils::rpc::Client client) : client_(std::move(client)) {}

  asio::awaitable<void> create_gateway_unreachable() override;
  asio::awaitable<void> clear_gateway_unreachable() override;
  asio::awaitable<void> delete_provisioned_device() override;

 private:
  RpcClientChoice client_;
};

}  // namespace tarnwick::runtimes::adapters
