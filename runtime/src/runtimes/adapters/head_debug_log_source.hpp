// Connects the debug-log upload's DebugLogSource to Head's GetDebugLogs on one RPC client.
#pragma once

#include "runtime/src/runtimes/adapters/rpc_client_choice.hpp"
#include "runtime/src/utils/logging/debug_log_upload.hpp"
#include "runtime/src/utils/rpc/head_calls.hpp"

namespace tarnwick::runtimes::adapters {

class HeadDebugLogSource : public utils::logging::DebugLogSource {
 public:
  // Without a client, each call uses the stored channel.
  HeadDebugLogSource() = default;
  explicit HeadDebugLogSource(utils::rpc::Client client) : client_(std::move(client)) {}
  asio::awaitable<TarnwickResult<std::string>> get_debug_logs(std::string_view log_type) override {
    auto call = utils::rpc::get_debug_logs(client_.get(), std::string(log_type));
    co_return co_await std::move(call);
  }

 private:
  RpcClientChoice client_;
};

}  // namespace tarnwick::runtimes::adapters
