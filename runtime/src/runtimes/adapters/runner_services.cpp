/*
 * Forwards script fetches to get_script and builds the device identity from the global state at
 * each call.
 */
#include "runtime/src/runtimes/adapters/runner_services.hpp"

#include "runtime/src/global_state/global_state.hpp"
#include "runtime/src/utils/api/get_script.hpp"

namespace tarnwick::runtimes::adapters {

asio::awaitable<TarnwickResult<std::string>> ApiScriptFetcher::get_script(const std::string& name,
                                                                          const std::string& version) {
  auto call = utils::api::get_script(name, version);
  co_return co_await std::move(call);
}

TarnwickResult<procedure::DeviceIdentity> GlobalStateIdentity::device_identity() const {
  auto state = GlobalState::get();
  // A global state that is not yet available is returned as its error; otherwise the identity
  // takes the sensor gateway URL and the device uid.
  if (!state) return std::unexpected(state.error());
  return procedure::DeviceIdentity{state->sensor_gateway_url, state->device_uid};
}

}  // namespace tarnwick::runtimes::adapters
