/*
 * Keeps one process-wide state behind a mutex as a shared pointer to an immutable GlobalState.
 * init builds a complete new state and swaps it in whole. get copies out whatever state is
 * current. set_restrictions copies the current state, changes only its restrictions, and swaps the
 * copy in. The static GlobalState functions all forward to a single function-local cell.
 */
#include "runtime/src/global_state/global_state.hpp"

namespace tarnwick {

bool GlobalStateCell::init(GlobalState::Input input, utils::api::ApiClientEnvironment environment) {
  auto state = std::make_shared<GlobalState>();
  // The client is built from the URL before the URL is moved into the state below, so this order
  // must stay.
  state->api_client = utils::api::build_client(input.sensor_gateway_url, std::move(environment));
  // The key is parsed from the input's view before the next line moves the PEM away.
  state->signing_key = utils::api::parse_signing_key(input.private_key.view());
  state->private_key = std::move(input.private_key);
  state->sensor_gateway_url = std::move(input.sensor_gateway_url);
  state->version = std::move(input.version);
  state->commit_hash = std::move(input.commit_hash);
  state->customer_uid = input.customer_uid;
  state->device_uid = input.device_uid;
  std::shared_ptr<const GlobalState> previous;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer swap is under the lock; the old state is released after the lock scope
    // ends, so tearing down its client never holds the mutex.
    previous = std::exchange(state_, std::move(state));
  }
  return previous == nullptr;  // the replaced state (and its client) goes once its last copy does
}

TarnwickResult<GlobalState> GlobalStateCell::get() const {
  std::shared_ptr<const GlobalState> current;
  {
    std::lock_guard lock(mutex_);
    current = state_;
  }
  if (!current) return std::unexpected(TarnwickError::global_state_not_initialized());
  // The copy is taken outside the lock; the local shared pointer keeps the snapshot alive even if
  // init replaces it meanwhile.
  return *current;
}

TarnwickResult<void> GlobalStateCell::set_restrictions(std::vector<Restriction> restrictions) {
  std::lock_guard lock(mutex_);
  if (!state_) return std::unexpected(TarnwickError::global_state_not_initialized());
  // Copy-on-write under the lock: readers holding the old pointer keep their unchanged snapshot,
  // and two concurrent calls cannot interleave.
  auto next = std::make_shared<GlobalState>(*state_);
  next->restrictions = std::move(restrictions);
  state_ = std::move(next);
  return {};
}

GlobalStateCell& process_global_state() {
  // A function-local static is created once, thread-safely, on first use.
  static GlobalStateCell cell;
  return cell;
}

bool GlobalState::init(Input input, utils::api::ApiClientEnvironment environment) {
  return process_global_state().init(std::move(input), std::move(environment));
}
TarnwickResult<GlobalState> GlobalState::get() { return process_global_state().get(); }
TarnwickResult<void> GlobalState::set_restrictions(std::vector<Restriction> restrictions) {
  return process_global_state().set_restrictions(std::move(restrictions));
}

}  // namespace tarnwick
