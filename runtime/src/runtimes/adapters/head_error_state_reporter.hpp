// Connects the configuration publisher's ErrorStateReporter to Head's CreateError / ClearError on
// one RPC client.
#pragma once

#include "runtime/src/runtimes/adapters/rpc_client_choice.hpp"
#include "runtime/src/utils/config/error_state_reporter.hpp"
#include "runtime/src/utils/rpc/error_messages.hpp"

namespace tarnwick::runtimes::adapters {

class HeadErrorStateReporter : public utils::config::ErrorStateReporter {
 public:
  // Without a client, each call uses the stored channel.
  HeadErrorStateReporter() = default;
  explicit HeadErrorStateReporter(utils::rpc::Client client) : client_(std::move(client)) {}
  asio::awaitable<void> create_error(utils::config::ErrorType type) override {
    auto call = utils::rpc::create_error(client_.get(), type);
    co_await std::move(call);
  }
  asio::awaitable<void> clear_error(utils::config::ErrorType type) override {
    auto call = utils::rpc::clear_error(client_.get(), type);
    co_await std::move(call);
  }

 private:
  RpcClientChoice client_;
};

}  // namespace tarnwick::runtimes::adapters
