// The loop's clock check and service-state tracker, on the runtime's own implementations.
#pragma once

#include <memory>

#include "runtime/src/runtimes/qev/services.hpp"
#include "runtime/src/runtimes/runtime_settings.hpp"
#include "runtime/src/utils/check_system_time/check_system_time.hpp"
#include "runtime/src/utils/service_state_tracker/service_state_tracker.hpp"

namespace tarnwick::runtimes::qev {

class NtpClockCheck final : public ClockCheck {
 public:
  NtpClockCheck(const RuntimeSettings& settings, const utils::WallClock& wall)
      : server_(utils::check_system_time::NtpServer::from_settings(settings)), wall_(wall) {}
  asio::awaitable<bool> check_system_time() override;

 private:
  utils::check_system_time::NtpServer server_;
  const utils::WallClock& wall_;
};

// The process's one tracker; its reports go to `reporter` once the runtime handle is set.
class TrackedServiceStates final : public ServiceStates {
 public:
  explicit TrackedServiceStates(std::shared_ptr<utils::service_state_tracker::ServiceStatesReporter> reporter)
      : reporter_(std::move(reporter)) {}
  void set_runtime_handle(asio::any_io_executor executor) override;
  void clear_service_states() override;
  void remove_network_specific_states() override;
  void remove_stale_states(std::vector<std::string> service_uids) override;

 private:
  std::shared_ptr<utils::service_state_tracker::ServiceStatesReporter> reporter_;
};

}  // namespace tarnwick::runtimes::qev
