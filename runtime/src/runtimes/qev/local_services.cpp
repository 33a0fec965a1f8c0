/*
 * Forwards the loop's clock check to the NTP-based check, using the server built from settings and
 * the given wall clock, and passes each service-state call to the single process-wide tracker.
 */
#include "runtime/src/runtimes/qev/local_services.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace tarnwick::runtimes::qev {

namespace sst = utils::service_state_tracker;

asio::awaitable<bool> NtpClockCheck::check_system_time() {
  co_return co_await utils::check_system_time::check_system_time(server_, wall_);
}

void TrackedServiceStates::set_runtime_handle(asio::any_io_executor executor) {
  // The reporter held since construction is handed over only here, together with the executor, so
  // the tracker has no reporter before this call.
  sst::tracker().set_runtime_handle(std::move(executor), reporter_);
}
void TrackedServiceStates::clear_service_states() { sst::tracker().clear_service_states(); }
void TrackedServiceStates::remove_network_specific_states() { sst::tracker().remove_network_specific_states(); }
void TrackedServiceStates::remove_stale_states(std::vector<std::string> service_uids) {
  sst::tracker().remove_stale_states(std::move(service_uids));
}

}  // namespace tarnwick::runtimes::qev
