// What the backend client asks of the desktop's Head service: keep the "device gateway unreachable"
// error state in step with the gateway's answers, and forget the provisioned device when the
// backend orders it. Each call reports nothing back; a failed call is dropped by the implementation,
// so a closed Head port simply has no effect.
#pragma once

#include <asio/awaitable.hpp>

namespace tarnwick::utils::api {

class HeadCalls {
 public:
  virtual ~HeadCalls() = default;
  // Head CreateError with DEVICE_GATEWAY_UNREACHABLE (7).
  virtual asio::awaitable<void> create_gateway_unreachable() = 0;
  // Head ClearError with DEVICE_GATEWAY_UNREACHABLE (7).
  virtual asio::awaitable<void> clear_gateway_unreachable() = 0;
  // Head DeleteProvisionedDevice.
  virtual asio::awaitable<void> delete_provisioned_device() = 0;
};

}  // namespace tarnwick::utils::api
