/*
 * Tells the desktop about the provisioned device through Head calls and waits on each without
 * passing any outcome on. The update and delete calls wrap unary_call in discard_outcome so that
 * they return awaitable<void>. Clearing the provisioning errors calls clear_error once per code.
 * Only discard_outcome and the clear are coroutines; the update and delete build and encode their
 * request as soon as they are called.
 */
#include "runtime/src/utils/rpc/provisioned_device.hpp"

#include "rpc/src/messages.hpp"
#include "runtime/src/utils/log.hpp"
#include "runtime/src/utils/rpc/error_messages.hpp"
#include "runtime/src/utils/rpc/unary_call.hpp"

namespace tarnwick::utils::rpc {

namespace {

constexpr std::string_view log_target = "tarnwick::utils::rpc";

// Takes the call's awaitable by value, so it lives in this coroutine's frame until it completes;
// its CallResult is then thrown away.
asio::awaitable<void> discard_outcome(asio::awaitable<CallResult<google::protobuf::Empty>> call) {
  (void)co_await std::move(call);
}

}  // namespace

// The request is built before the first suspension, so `device` need not outlive the call.
asio::awaitable<void> update_provisioned_device(Client client, const ProvisionedDeviceFields& device) {
  ::tarnwick::UpdateProvisionedDeviceRequest request;
  request.set_customer_name(device.customer_name);
  request.set_customer_uid(device.customer_uid.to_string());
  request.set_uid(device.uid.to_string());
  request.set_sensor_gateway_url(device.sensor_gateway_url);
  return discard_outcome(unary_call<google::protobuf::Empty>(
      std::move(client), "/tarnwick.Head/UpdateProvisionedDevice", request));
}

asio::awaitable<void> clear_provisioning_errors(Client client) {
  // clear_error takes the Client by value, so each pass copies client and the loop can reuse it
  // for the next code.
  for (auto code : {::tarnwick::ErrorMessage::INVALID_PROVISIONING_TOKEN,
                    ::tarnwick::ErrorMessage::UNABLE_TO_PROVISION_DEVICE,
                    ::tarnwick::ErrorMessage::MAC_ADDRESS_UNRETRIEVABLE}) {
    auto call = clear_error(client, code);
    co_await std::move(call);
  }
}

asio::awaitable<void> delete_provisioned_device(Client client) {
  // This function is not a coroutine, so the line is logged when it is called, before the returned
  // awaitable is awaited.
  log::debug(log_target, "Sending request to `head` to delete the provisioned device it has saved");
  return discard_outcome(unary_call<google::protobuf::Empty>(
      std::move(client), "/tarnwick.Head/DeleteProvisionedDevice", google::protobuf::Empty()));
}

asio::awaitable<void> update_provisioned_device(const ProvisionedDeviceFields& device) {
  return update_provisioned_device(channel_client(), device);
}
asio::awaitable<void> clear_provisioning_errors() {
  return clear_provisioning_errors(channel_client());
}
asio::awaitable<void> delete_provisioned_device() {
  return delete_provisioned_device(channel_client());
}

}  // namespace tarnwick::utils::rpc
