// The desktop's side of the location-permission watcher: its two callbacks hand the runtime error
// LOCATION_SERVICES_DISABLED (9), or its resolution, to the front-end messenger, which shows each
// change once however often the watcher repeats it.
#pragma once

#include <asio/any_io_executor.hpp>

#include "desktop/shell/src/utils/startup/location_watcher.hpp"

namespace tarnwick_desktop::utils::startup {

inline constexpr std::int32_t kLocationServicesDisabled = 9;

location::LocationCallbacks location_callbacks();

// Starts the watcher on `executor`, detached: it runs for the life of the process.
void location_permission_watcher(const asio::any_io_executor& executor, const location::LocationSettings& settings);

}  // namespace tarnwick_desktop::utils::startup
