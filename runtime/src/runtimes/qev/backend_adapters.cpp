#include "runtime/src/runtimes/qev/backend_adapters.hpp"

#include "runtime/src/runtimes/runtime_uptime.hpp"
#include "runtime/src/utils/api/key_pair.hpp"

namespace tarnwick::runtimes::qev {

TarnwickResult<std::string> RsaDeviceKeys::generate_private_key() { return utils::api::generate_private_key(); }

TarnwickResult<std::string> RsaDeviceKeys::public_key_pem(const std::string& private_key) {
  return utils::api::public_key_pem(private_key);
}

std::optional<GlobalStateValues> ProcessGlobalState::get() const {
  auto state = cell_.get();
  if (!state) return std::nullopt;
  return GlobalStateValues{.private_key = state->private_key,
                           .sensor_gateway_url = state->sensor_gateway_url,
                           .version = state->version,
                           .commit_hash = state->commit_hash,
                           .customer_uid = state->customer_uid,
                           .device_uid = state->device_uid};
}

void ProcessGlobalState::set(GlobalStateValues values) {
  cell_.init(GlobalState::Input{.private_key = std::move(values.private_key),
                                .sensor_gateway_url = std::move(values.sensor_gateway_url),
                                .version = std::move(values.version),
                                .commit_hash = std::move(values.commit_hash),
                                .customer_uid = values.customer_uid,
                                .device_uid = values.device_uid},
             environment_);
}

void ProcessRuntimeStart::set_once() { set_runtime_start(clock_); }

}  // namespace tarnwick::runtimes::qev
