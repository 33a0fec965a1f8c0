/*
 * Builds the two callbacks the location-permission loop calls, and starts that loop on an
 * executor. The allowed callback tells the front end the location-services error is resolved, and
 * the other callback raises that error. Each callback logs at trace level before it sends. The
 * watcher's status query is built from the settings once, before the coroutine is spawned.
 */
#include "desktop/shell/src/utils/startup/location_callbacks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "desktop/shell/src/utils/front_end_messenger/messenger.hpp"
#include "runtime/src/utils/log.hpp"

namespace tarnwick_desktop::utils::startup {
namespace {

constexpr std::string_view location_callbacks_log_target = "tarnwick_desktop::utils::startup";

}  // namespace

// The first lambda fills `allowed` and the second fills `not_allowed`, in the member order of
// LocationCallbacks.
location::LocationCallbacks location_callbacks() {
  return location::LocationCallbacks{
      [] {
        tarnwick::log::trace(location_callbacks_log_target, "Location services enabled, clearing error message");
        front_end_messenger::send_runtime_error_resolved(kLocationServicesDisabled);
      },
      [] {
        tarnwick::log::trace(location_callbacks_log_target, "Location services disabled, sending error message to UI.");
        front_end_messenger::send_runtime_error(kLocationServicesDisabled);
      },
  };
}

void location_permission_watcher(const asio::any_io_executor& executor, const location::LocationSettings& settings) {
  asio::co_spawn(executor,
                 location::location_permission_loop(location::setting_status_query(settings),
                                                         location_callbacks(), settings.period),
                 asio::detached);
}

}  // namespace tarnwick_desktop::utils::startup
