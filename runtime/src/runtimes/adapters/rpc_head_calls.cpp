/*
 * Issues each HeadCalls method as one Head RPC on the chosen client and awaits it; each method
 * returns void, so the caller gets no reply from the call.
 */
#include "runtime/src/runtimes/adapters/rpc_head_calls.hpp"

#include "runtime/src/utils/rpc/error_messages.hpp"
#include "runtime/src/utils/rpc/provisioned_device.hpp"

namespace tarnwick::runtimes::adapters {

// Each awaitable is named before co_await (GCC 12 mishandles temporaries inside co_await).
asio::awaitable<void> RpcHeadCalls::create_gateway_unreachable() {
  // Create and clear name the same DEVICE_GATEWAY_UNREACHABLE message, so the pair raises and
  // clears one error state.
  auto call = utils::rpc::create_error(client_.get(), ::tarnwick::ErrorMessage::DEVICE_GATEWAY_UNREACHABLE);
  co_await std::move(call);
}

asio::awaitable<void> RpcHeadCalls::clear_gateway_unreachable() {
  auto call = utils::rpc::clear_error(client_.get(), ::tarnwick::ErrorMessage::DEVICE_GATEWAY_UNREACHABLE);
  co_await std::move(call);
}

asio::awaitable<void> RpcHeadCalls::delete_provisioned_device() {
  auto call = utils::rpc::delete_provisioned_device(client_.get());
  co_await std::move(call);
}

}  // namespace tarnwick::runtimes::adapters
