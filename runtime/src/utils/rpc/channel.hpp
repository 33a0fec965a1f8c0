// The runtime's one gRPC channel to the desktop's local Pal and Head services.
//
// Public API (everything else in this folder is built on it):
//   - init_channel(port, token, settings): connects to 127.0.0.1:<port> (at most 4 attempts, a short
//     pause after each failure) and offers the channel to the process-wide cell. The first channel
//     stored stays for the life of the process; a channel offered later is dropped.
//   - channel_client(): a Client on the stored channel. Only valid after a successful init_channel.
//   - Client: a cheap handle (copy freely) holding the channel, the bearer token every call must carry
//     and the default per-call deadline. prepare_context() puts the token and a deadline on a
//     grpc::ClientContext for callers that drive gRPC themselves; unary_call.hpp does it for them.
//   - connect_channel(): the connecting half alone, without storing; tests and tools use it to talk
//     to a server of their own.
//
// The token is a secret: it is never logged, never part of an error text and never rendered.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/src/models/tarnwick_error.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"

namespace tarnwick::utils::rpc {

// The largest reply any runtime call accepts (a packet-capture archive). The channel admits it;
// each call then holds its reply to its own limit (gRPC's 4 MiB default unless the call says more).
inline constexpr int largest_receive_bytes = 104857600;
inline constexpr int default_receive_bytes = 4 * 1024 * 1024;

class Client {
 public:
  Client(std::shared_ptr<grpc::Channel> channel, std::string token,
         std::chrono::milliseconds call_deadline);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::chrono::milliseconds call_deadline() const { return call_deadline_; }

  // Adds "authorization: Bearer <token>" and a deadline `deadline` from now (the client's default
  // when none is given).
  void prepare_context(grpc::ClientContext& context,
                       std::optional<std::chrono::milliseconds> deadline = std::nullopt) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const std::string> token_;
  std::chrono::milliseconds call_deadline_;
};

struct ConnectOptions {
  // Default deadline of every call made on the channel; also bounds each connection attempt.
  std::chrono::milliseconds call_deadline{std::chrono::seconds(60)};
  // The pause after each failed connection attempt.
  std::chrono::milliseconds retry_pause{1};

  static ConnectOptions from_settings(const RuntimeSettings& settings);
};

// Number of retries after the first connection attempt.
inline constexpr int connect_retry_count = 3;

// Connects a fresh channel to 127.0.0.1:<port>; RpcConnectionFailure after 4 failed attempts.
asio::awaitable<TarnwickResult<Client>> connect_channel(std::uint16_t port, std::string token,
                                                        ConnectOptions options);

// Connects and offers the channel to the process-wide cell (kept only when the cell is empty).
asio::awaitable<TarnwickResult<void>> init_channel(std::uint16_t port, std::string token,
                                                   const RuntimeSettings& settings);
asio::awaitable<TarnwickResult<void>> init_channel(std::uint16_t port, std::string token,
                                                   ConnectOptions options);

// Stores `client` when the cell is empty; returns whether it was stored. Race-free: the first
// offer wins and every later one is discarded.
bool offer_channel(Client client);

// Whether a channel is stored.
bool channel_is_set();

// A client on the stored channel. Calling it before a successful init_channel is a programming
// error (the runtime's start-up order rules it out); it aborts.
Client channel_client();

}  // namespace tarnwick::utils::rpc
