// Connects the procedure runner's ServiceStateSink to the process's service-state tracker, and the
// tracker's ServiceStatesReporter to Head's UpdateServiceStates on one RPC client.
#pragma once

#include "runtime/src/procedure/runner.hpp"
#include "runtime/src/runtimes/adapters/rpc_client_choice.hpp"
#include "runtime/src/utils/service_state_tracker/service_state_tracker.hpp"

namespace tarnwick::runtimes::adapters {

utils::service_state_tracker::ServiceState service_state_from_vertex(procedure::VertexServiceState state);

class TrackerServiceStateSink : public procedure::ServiceStateSink {
 public:
  explicit TrackerServiceStateSink(
      utils::service_state_tracker::ServiceStateTracker& tracker = utils::service_state_tracker::tracker())
      : tracker_(tracker) {}
  void update_service_states(std::vector<procedure::VertexServiceState> states) override;

 private:
  utils::service_state_tracker::ServiceStateTracker& tracker_;
};

class HeadServiceStatesReporter : public utils::service_state_tracker::ServiceStatesReporter {
 public:
  // Without a client, each report uses the stored channel.
  HeadServiceStatesReporter() = default;
  explicit HeadServiceStatesReporter(utils::rpc::Client client) : client_(std::move(client)) {}
  asio::awaitable<void> update_service_states(std::vector<utils::service_state_tracker::ServiceState> states) override;

 private:
  RpcClientChoice client_;
};

}  // namespace tarnwick::runtimes::adapters
