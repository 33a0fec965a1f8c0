// One health state per monitored service, as the window shows them. The procedure runner feeds the
// states of its execution-graph vertices; the records of one service are folded into one state,
// kept in a table keyed by the lower-cased service uid, and after each change the whole table,
// sorted for display, is sent to Head, one report after the other.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "services/head/models.pb.h"

namespace tarnwick::utils::service_state_tracker {

using ServiceState = ::tarnwick::ServiceState;

// Head's UpdateServiceStates with the whole list in display order. Failures are dropped by the
// caller: the next change sends the whole table again.
class ServiceStatesReporter {
 public:
  virtual ~ServiceStatesReporter() = default;
  virtual asio::awaitable<void> update_service_states(std::vector<ServiceState> states) = 0;
};

// The label shown for a state code; "Unknown" for a code outside the table.
std::string_view state_description(std::string_view state);
// Display position: "Gateway", "DNS", "External Connectivity", "QEV Servers", then every other title.
int service_title_rank(std::string_view title);
// Whether `uid`, ASCII-lower-cased, is "device information", "wi-fi stats" or "ap scan".
bool is_device_service(std::string_view uid);
// One record from the records of one service (at least one).
ServiceState roll_up_states(const std::vector<ServiceState>& group);

// What a vertex of the execution graph tells about its service.
struct VertexFacts {
  std::string_view script_id;
  const std::optional<std::string>& service_uid;
  const std::optional<std::string>& service_title;
  std::string_view service_category;
  bool has_been_executed;
  bool success;
};
ServiceState pending_state(const VertexFacts& vertex);
ServiceState state_after_run(const VertexFacts& vertex);

// For any vertex record with the fields script_id, service_uid, service_title, service_category,
// has_been_executed and success.
template <class Vertex>
ServiceState pending_from_vertex(const Vertex& v) {
  return pending_state({v.script_id, v.service_uid, v.service_title, v.service_category, v.has_been_executed, v.success});
}
template <class Vertex>
ServiceState from_vertex(const Vertex& v) {
  return state_after_run({v.script_id, v.service_uid, v.service_title, v.service_category, v.has_been_executed, v.success});
}

class ServiceStateTracker {
 public:
  void update_service_states(std::vector<ServiceState> states);
  std::vector<ServiceState> get_service_states() const;
  void remove_service_state(std::string_view uid);
  void remove_stale_states(std::vector<std::string> configured_uids);
  void remove_network_specific_states();
  void clear_service_states();
  // Where reports run and whom they go to. The first pair stored stays; returns whether this one was.
  // Until one is stored, changes are kept but not reported.
  bool set_runtime_handle(asio::any_io_executor executor, std::shared_ptr<ServiceStatesReporter> reporter);

 private:
  void update_service_state(ServiceState state);
  void send_service_states();
  asio::awaitable<void> push_states_to_head();

  mutable std::shared_mutex table_mutex_;
  std::map<std::string, ServiceState> table_;
  std::mutex handle_mutex_;
  std::optional<asio::any_io_executor> executor_;
  std::shared_ptr<ServiceStatesReporter> reporter_;
  // Reports go out one at a time, in the order of the changes: two in flight at once could reach
  // Head in either order and leave it showing the older table. Guarded by handle_mutex_.
  std::size_t reports_due_ = 0;
  bool reporting_ = false;
};

// The process's one table, created on first use and never dropped.
ServiceStateTracker& tracker();

inline void update_service_states(std::vector<ServiceState> states) { tracker().update_service_states(std::move(states)); }
inline std::vector<ServiceState> get_service_states() { return tracker().get_service_states(); }
inline void remove_service_state(std::string_view uid) { tracker().remove_service_state(uid); }
inline void remove_stale_states(std::vector<std::string> uids) { tracker().remove_stale_states(std::move(uids)); }
inline void remove_network_specific_states() { tracker().remove_network_specific_states(); }
inline void clear_service_states() { tracker().clear_service_states(); }
inline bool set_runtime_handle(asio::any_io_executor executor, std::shared_ptr<ServiceStatesReporter> reporter) {
  return tracker().set_runtime_handle(std::move(executor), std::move(reporter));
}

}  // namespace tarnwick::utils::service_state_tracker
