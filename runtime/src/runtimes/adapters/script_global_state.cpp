/*
 * Reads the runtime's GlobalState and copies its device UID, customer UID, version and sensor
 * gateway URL into the script host's snapshot; a failed read returns the same error unchanged.
 */
#include "runtime/src/runtimes/adapters/script_global_state.hpp"

#include "runtime/src/global_state/global_state.hpp"

namespace tarnwick::runtimes::adapters {

TarnwickResult<procedure::javascript::GlobalStateSnapshot> ScriptGlobalState::get() const {
  auto state = GlobalState::get();
  if (!state) return std::unexpected(state.error());
  return procedure::javascript::GlobalStateSnapshot{state->device_uid, state->customer_uid, state->version,
                                                    state->sensor_gateway_url};
}

}  // namespace tarnwick::runtimes::adapters
