// Shared by the runtime RPC client tests: running a coroutine to its end, and a peer fixture.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>

#include "runtime/src/utils/rpc/channel.hpp"
#include "testing/peers/rpc_peer.hpp"

namespace tarnwick::testing {

// Runs `call` on a fresh event loop until it and every completion it waits for are done.
template <class T>
T run(asio::awaitable<T> call) {
  asio::io_context io;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(call);
          out.emplace(true);
        } else {
          out.emplace(co_await std::move(call));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

inline const std::string test_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A client on a channel of its own to a fresh peer that demands the test token.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<RpcPeer>(test_token);
    utils::rpc::ConnectOptions options;
    options.call_deadline = std::chrono::seconds(10);
    auto client = run(utils::rpc::connect_channel(peer_->port(), test_token, options));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_.emplace(std::move(*client));
  }
  RpcPeer& peer() { return *peer_; }
  const utils::rpc::Client& client() { return *client_; }

 private:
  std::unique_ptr<RpcPeer> peer_;
  std::optional<utils::rpc::Client> client_;
};

}  // namespace tarnwick::testing
