// What the runtime tells the desktop about the provisioned device (Head UpdateProvisionedDevice,
// DeleteProvisionedDevice, and the ClearError calls for the provisioning error states).
//
// All three wait for their calls to finish and report nothing back, whatever the desktop answers.
// The overloads without a Client use the stored channel (channel_client()).
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "runtime/src/utils/rpc/channel.hpp"
#include "runtime/src/utils/uuid.hpp"

namespace tarnwick::utils::rpc {

// The provisioned device as the desktop keeps it; the UUIDs travel as lower-case hyphenated text.
struct ProvisionedDeviceFields {
  Uuid uid;
  std::string customer_name;
  Uuid customer_uid;
  std::string sensor_gateway_url;
};

asio::awaitable<void> update_provisioned_device(Client client, const ProvisionedDeviceFields& device);
// ClearError for INVALID_PROVISIONING_TOKEN, UNABLE_TO_PROVISION_DEVICE and
// MAC_ADDRESS_UNRETRIEVABLE, in that order, each awaited; a failed clear does not stop the next.
asio::awaitable<void> clear_provisioning_errors(Client client);
// Logs one DEBUG line. The desktop restarts itself on this call, so it normally never answers; the
// call then ends at the client's deadline.
asio::awaitable<void> delete_provisioned_device(Client client);

asio::awaitable<void> update_provisioned_device(const ProvisionedDeviceFields& device);
asio::awaitable<void> clear_provisioning_errors();
asio::awaitable<void> delete_provisioned_device();

}  // namespace tarnwick::utils::rpc
