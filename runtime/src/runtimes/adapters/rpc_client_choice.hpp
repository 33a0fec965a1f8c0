// The RPC client an adapter calls through: one it was given, or else the process's stored channel,
// looked up at each call. The runtime builds its adapters before its first pass connects, so
// adapters made for it take no client and find the channel once it exists.
#pragma once

#include <optional>

#include "runtime/src/utils/rpc/channel.hpp"

namespace tarnwick::runtimes::adapters {

class RpcClientChoice {
 public:
  RpcClientChoice() = default;
  explicit RpcClientChoice(utils::rpc::Client client) : client_(std::move(client)) {}
  // The stored channel must be set (init_channel succeeded) when no client was given.
  utils::rpc::Client get() const { return client_ ? *client_ : utils::rpc::channel_client(); }

 private:
  std::optional<utils::rpc::Client> client_;
};

}  // namespace tarnwick::runtimes::adapters
