/*
 * Converts procedure vertex service states into the tracker's ServiceState records and hands them
 * to the tracker as one list. It also sends the tracker's reports on to Head through the
 * UpdateServiceStates RPC on the reporter's chosen client. Both directions consume their input
 * lists.
 */
#include "runtime/src/runtimes/adapters/service_state_adapters.hpp"

#include "runtime/src/utils/rpc/head_calls.hpp"

namespace tarnwick::runtimes::adapters {

// Moves the uid, title, category, state and description into the matching setters; the caller's
// VertexServiceState is consumed.
utils::service_state_tracker::ServiceState service_state_from_vertex(procedure::VertexServiceState state) {
  utils::service_state_tracker::ServiceState out;
  out.set_service_uid(std::move(state.uid));
  out.set_service_title(std::move(state.title));
  out.set_service_category(std::move(state.category));
  out.set_state(std::move(state.state));
  out.set_state_description(std::move(state.description));
  return out;
}

void TrackerServiceStateSink::update_service_states(std::vector<procedure::VertexServiceState> states) {
  std::vector<utils::service_state_tracker::ServiceState> converted;
  // One allocation for the converted list, which keeps the input's order and holds exactly one
  // entry per input state.
  converted.reserve(states.size());
  for (auto& state : states) converted.push_back(service_state_from_vertex(std::move(state)));
  tracker_.update_service_states(std::move(converted));
}

asio::awaitable<void> HeadServiceStatesReporter::update_service_states(
    std::vector<utils::service_state_tracker::ServiceState> states) {
  // The RPC call is named before it is awaited; any result of the call is not passed back to the
  // caller.
  auto call = utils::rpc::update_service_states(client_.get(), std::move(states));
  co_await std::move(call);
}

}  // namespace tarnwick::runtimes::adapters
