/*
 * Builds the runtime's gRPC client. A Client bundles a channel, the "Bearer " token and a default
 * deadline. connect_channel makes up to 4 readiness attempts on a fresh localhost channel, and
 * init_channel stores the result in a process-wide atomic cell. offer_channel publishes a heap
 * Client with compare-and-swap, and channel_client copies it out for each caller, so every copy
 * shares one channel and one token string.
 */
#include "runtime/src/utils/rpc/channel.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <cstdlib>

#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::rpc {

Client::Client(std::shared_ptr<grpc::Channel> channel, std::string token,
               std::chrono::milliseconds call_deadline)
    : channel_(std::move(channel)),
      token_(std::make_shared<const std::string>("Bearer " + token)),
      call_deadline_(call_deadline) {}

void Client::prepare_context(grpc::ClientContext& context,
                             std::optional<std::chrono::milliseconds> deadline) const {
  context.AddMetadata("authorization", *token_);
  // The deadline is absolute, taken from the clock when the context is prepared, not when the
  // Client was made.
  context.set_deadline(std::chrono::system_clock::now() + deadline.value_or(call_deadline_));
}

ConnectOptions ConnectOptions::from_settings(const RuntimeSettings& settings) {
  ConnectOptions options;
  // Only the deadline comes from the settings; retry_pause keeps its 1 ms default.
  options.call_deadline = settings.rpc_call_deadline;
  return options;
}

namespace {

std::shared_ptr<grpc::Channel> make_channel(std::uint16_t port) {
  grpc::ChannelArguments args;
  // Each connection attempt gets a connection of its own instead of sharing a failing one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Replies are held to each call's own limit (unary_call.hpp); the channel admits the largest.
  args.SetMaxReceiveMessageSize(largest_receive_bytes);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// Set once by offer_channel and never reset or deleted, so the pointer channel_client reads stays
// valid until exit.
std::atomic<const Client*> stored{nullptr};

}  // namespace

namespace {

asio::awaitable<std::optional<Client>> attempt_connection(std::uint16_t port, std::string token,
                                                          ConnectOptions options) {
  Client client(make_channel(port), std::move(token), options.call_deadline);
  // The readiness wait is bounded by the same deadline as a call; its failing status is discarded,
  // and only nullopt is returned.
  grpc::Status ready =
      co_await wait_ready(client, std::chrono::system_clock::now() + options.call_deadline);
  if (!ready.ok()) co_return std::nullopt;
  co_return std::optional<Client>(std::move(client));
}

}  // namespace

// Objects that live across a suspension are kept outside the loop's body: GCC 12 mishandles the
// lifetime of block-scoped coroutine locals with destructors.
asio::awaitable<TarnwickResult<Client>> connect_channel(std::uint16_t port, std::string token,
                                                        ConnectOptions options) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::optional<Client> connected;
  for (int attempt = 0; attempt <= connect_retry_count && !connected; ++attempt) {
    // token is copied into each attempt, because every attempt builds a new Client.
    connected = co_await attempt_connection(port, token, options);
    if (connected) break;
    // The attempt's failure is dropped: only the final count is reported.
    pause.expires_after(options.retry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (connected) co_return std::move(*connected);
  co_return std::unexpected(TarnwickError::rpc_connection_failure(
      "Failed to connect with retry attempts: " + std::to_string(connect_retry_count)));
}

asio::awaitable<TarnwickResult<void>> init_channel(std::uint16_t port, std::string token,
                                                   ConnectOptions options) {
  auto client = co_await connect_channel(port, std::move(token), options);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // offer_channel's result is ignored: when a channel is already stored, this one is dropped and
  // the call still succeeds.
  offer_channel(std::move(*client));
  co_return TarnwickResult<void>{};
}

asio::awaitable<TarnwickResult<void>> init_channel(std::uint16_t port, std::string token,
                                                   const RuntimeSettings& settings) {
  co_return co_await init_channel(port, std::move(token), ConnectOptions::from_settings(settings));
}

bool offer_channel(Client client) {
  // This quick check skips the allocation when the cell is already full; the compare-exchange
  // below still settles races.
  if (stored.load(std::memory_order_acquire) != nullptr) return false;
  auto* candidate = new Client(std::move(client));
  const Client* expected = nullptr;
  if (stored.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) return true;
  // The losing offer frees its own copy; the stored Client is never freed.
  delete candidate;
  return false;
}

bool channel_is_set() { return stored.load(std::memory_order_acquire) != nullptr; }

Client channel_client() {
  const Client* client = stored.load(std::memory_order_acquire);
  if (client == nullptr) std::abort();
  // Returns a copy, so the caller owns its Client while the channel and token stay shared.
  return *client;
}

}  // namespace tarnwick::utils::rpc
